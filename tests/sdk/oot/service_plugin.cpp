// A plugin built out of tree against an installed SDK: at Open it calls every
// service the core exports to plugins and logs one line with the outcome of
// each. Built twice by build_out_of_tree.sh (pkg-config and CMake), with
// different PLUGIN_ID values so that both load into one core. It includes the
// optional core object (hvcore/core.h), so it builds with hvcore-core or the
// CMake component `core`.
#include <cstring>
#include <string>

#include <hvcore/aes.h>
#include <hvcore/config_store.h>
#include <hvcore/core.h>
#include <hvcore/guid.h>
#include <hvcore/memstats.h>
#include <hvcore/plugin.h>
#include <hvcore/sha2.h>
#include <hvcore/transform.h>

#ifndef PLUGIN_ID
#error "build with -DPLUGIN_ID=<plugin id>"
#endif

using namespace hv::core;

namespace {

constexpr uint32_t kIdentifier = pluginIdentifier(PLUGIN_ID);

bool storeWorks() {
  const std::string file = "oot-" + std::to_string(PLUGIN_ID) + ".xml";
  const std::string xml = "<?xml version=\"1.0\"?>\n<Oot Id=\"" + std::to_string(PLUGIN_ID) + "\"/>\n";
  try {
    hvcfg::saveConfig(file, xml);
    return hvcfg::loadConfig(file) == xml;
  } catch (const std::exception&) {
    return false;
  }
}

bool sha256Works() {
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256(digest, reinterpret_cast<const unsigned char*>("abc"), 3);
  // SHA-256("abc") begins ba 78 16 bf.
  return digest[0] == 0xba && digest[1] == 0x78 && digest[2] == 0x16 && digest[3] == 0xbf;
}

bool aesWorks() {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char block[16] = "sixteen bytes..";
  unsigned char back[16];
  aes_context enc, dec;
  aes_encrypt_key128(key, &enc);
  aes_decrypt_key128(key, &dec);
  unsigned char cipher[16];
  if (aes_encrypt(block, cipher, &enc) != 0 || aes_decrypt(cipher, back, &dec) != 0) return false;
  return std::memcmp(block, back, 16) == 0 && std::memcmp(block, cipher, 16) != 0;
}

bool guidWorks() {
  _GUID guid{};
  char text[kGuidTextSize];
  char iv[16];
  GenerateIV16(iv);
  return CoCreateGuid(&guid) == 0 && GuidToText(guid, text, sizeof text) == 1 && std::strlen(text) == 36;
}

bool transformWorks() {
  CHalvoEncryptor t(true, true);
  t.SetKey("0123456789abcdef", CHalvoEncryptor::Key16);
  char buffer[256];
  t.buffer = buffer;
  t.bufferSize = sizeof buffer;
  const char text[] = "a plugin's secret";
  unsigned len = sizeof text - 1;
  int err = 0, zerr = 0;
  const char* out = t.TransformBuffer(text, &len, &err, &zerr);
  if (out == nullptr) return false;
  const std::string sealed(out, len);
  const char* back = t.DetransformBuffer(sealed.data(), &len, &err, &zerr);
  return back != nullptr && std::string(back, len) == text;
}

}  // namespace

HV_PLUGIN_EXPORT int32_t Load(const LoadIn*, PluginInfo* info) {
  info->identifier = kIdentifier;
  return 0;
}
HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) { return 0; }
HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) { return 0; }

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  DvrCore* core = GetCore();
  const int level = core != nullptr ? core->logLevel(unsigned(PLUGIN_ID)) : -1;
  const uint32_t blocks = hvmem::stats.blocks.load();
  std::string line = "oot " + std::to_string(PLUGIN_ID) + ":";
  line += std::string(" core ") + (core != nullptr ? "ok" : "missing");
  line += " level " + std::to_string(level);
  line += " blocks " + std::to_string(blocks);
  line += std::string(" store ") + (storeWorks() ? "ok" : "FAILED");
  line += std::string(" sha256 ") + (sha256Works() ? "ok" : "FAILED");
  line += std::string(" aes ") + (aesWorks() ? "ok" : "FAILED");
  line += std::string(" guid ") + (guidWorks() ? "ok" : "FAILED");
  line += std::string(" transform ") + (transformWorks() ? "ok" : "FAILED");
  if (core != nullptr) core->myLogMessage(Info, line);
  return 0;
}
