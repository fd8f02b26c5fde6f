// AES-128-CBC encryption and SHA-256 throughput of our primitives next to
// OpenSSL's, and the transform of a 1 KiB text (compress+encrypt, and
// encrypt only to show what the cipher part costs) next to the same steps
// done with zlib and OpenSSL.
//
// OpenSSL is measured twice: on its default path (AES and SHA instructions
// where the CPU has them) and with those and the SIMD extensions masked,
// which leaves its plain scalar code, the fair peer of portable C. The mask
// is read once when OpenSSL initialises, so each round runs the benchmarks
// in this process and then again in a child started with the mask set; both
// run ours too, and each ratio is taken within one process and round.
// Throughput is per CPU second, which keeps the figures usable on a busy
// machine. HVCORE_BENCH_ROUNDS sets the number of rounds (default 7).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <hvcore/aes.h>
#include <hvcore/sha2.h>
#include <hvcore/transform.h>

#include "crypto/cbc.h"
#include "listing.h"

namespace {

// AES-NI, PCLMULQDQ, SSSE3 and AVX off in the first word; the whole second
// word (AVX2, BMI, SHA extensions, AVX-512, VAES) off.
constexpr const char* kSoftwareMask = "~0x1200020200000000:0";
constexpr const char* kChildFlag = "--masked-child";
constexpr int kDefaultRounds = 7;
constexpr double kMinTime = 0.15;
const int64_t kSizes[] = {64, 1024, 16384};
constexpr unsigned kTextSize = 1024;

const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const unsigned char kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::vector<unsigned char> noise(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 0x9e3779b9u;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

// Configuration-like text, the kind of data the transform protects.
std::string sampleText() {
  std::string text;
  for (int i = 0; text.size() < kTextSize; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "<Camera id=\"%d\" name=\"Entrance %d\" fps=\"%d\" bitrate=\"%d\" />\n", i,
                  i * 7 % 13, 10 + i % 16, 512 * (1 + i % 5));
    text += line;
  }
  text.resize(kTextSize);
  return text;
}

struct OpenSslCipher {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  OpenSslCipher() {
    EVP_EncryptInit_ex2(ctx, cipher, kKey, kIv, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  ~OpenSslCipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  // Same key, a fresh IV: the key schedule is kept.
  void encrypt(const unsigned char* iv, const unsigned char* in, unsigned char* out, int n) {
    int produced = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, out, &produced, in, n);
  }
};

struct OpenSslDigest {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~OpenSslDigest() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  void digest(const unsigned char* in, size_t n, unsigned char* out) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in, n);
    EVP_DigestFinal_ex(ctx, out, nullptr);
  }
};

void BM_AesOurs(benchmark::State& state, int64_t n) {
  const auto in = noise(static_cast<size_t>(n));
  std::vector<unsigned char> out(in.size());
  aes_context ctx;
  aes_encrypt_key128(kKey, &ctx);
  for (auto _ : state) {
    hv::crypto::cbcEncrypt(&ctx, kIv, in.data(), out.data(), static_cast<uint32_t>(n));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_AesOpenSsl(benchmark::State& state, int64_t n) {
  const auto in = noise(static_cast<size_t>(n));
  std::vector<unsigned char> out(in.size());
  OpenSslCipher cipher;
  for (auto _ : state) {
    cipher.encrypt(kIv, in.data(), out.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_ShaOurs(benchmark::State& state, int64_t n) {
  const auto in = noise(static_cast<size_t>(n));
  unsigned char digest[SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    sha256(digest, in.data(), static_cast<uint32_t>(n));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_ShaOpenSsl(benchmark::State& state, int64_t n) {
  const auto in = noise(static_cast<size_t>(n));
  unsigned char digest[SHA256_DIGEST_SIZE];
  OpenSslDigest md;
  for (auto _ : state) {
    md.digest(in.data(), in.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_TransformOurs(benchmark::State& state, bool compress) {
  const std::string text = sampleText();
  std::vector<char> buffer(CHalvoEncryptor::PaddedLength(kTextSize) + 32);
  CHalvoEncryptor enc(compress, true);
  enc.SetKey(std::string(reinterpret_cast<const char*>(kKey), 16), CHalvoEncryptor::Key16);
  enc.buffer = buffer.data();
  enc.bufferSize = static_cast<uint32_t>(buffer.size());
  for (auto _ : state) {
    unsigned len = kTextSize;
    int err = 0, zerr = 0;
    benchmark::DoNotOptimize(enc.TransformBuffer(text.data(), &len, &err, &zerr));
    if (err != CHalvoEncryptor::Ok) state.SkipWithError("TransformBuffer failed");
  }
  state.SetBytesProcessed(state.iterations() * kTextSize);
}

// The same output layout from zlib and OpenSSL: a random block, then the
// zero-padded stream (or text), CBC-encrypted from a zero IV so that the
// random block's encryption becomes the IV of the rest. The key is set up
// per buffer, as the transform does.
void BM_TransformPeer(benchmark::State& state, bool compress) {
  const std::string text = sampleText();
  std::vector<unsigned char> buffer(CHalvoEncryptor::PaddedLength(kTextSize) + 32);
  const unsigned char zeroIv[16] = {};
  OpenSslCipher cipher;
  for (auto _ : state) {
    RAND_bytes(buffer.data(), 16);
    uLongf stream = kTextSize;
    if (!compress) {
      std::memcpy(buffer.data() + 16, text.data(), kTextSize);
    } else {
      stream = buffer.size() - 32;
      if (compress2(buffer.data() + 16, &stream, reinterpret_cast<const Bytef*>(text.data()), kTextSize,
                    Z_DEFAULT_COMPRESSION) != Z_OK)
        state.SkipWithError("compress2 failed");
    }
    const uint32_t padded = CHalvoEncryptor::PaddedLength(static_cast<uint32_t>(stream));
    std::memset(buffer.data() + 16 + stream, 0, padded - stream);
    int produced = 0;
    EVP_EncryptInit_ex2(cipher.ctx, nullptr, kKey, zeroIv, nullptr);
    EVP_EncryptUpdate(cipher.ctx, buffer.data(), &produced, buffer.data(), static_cast<int>(16 + padded));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kTextSize);
}

// A benchmark that measures the wrong thing is worse than none: both sides
// must produce the same bytes before any figure is taken.
bool sameResults() {
  const auto in = noise(1024);
  std::vector<unsigned char> ours(in.size()), theirs(in.size());
  aes_context ctx;
  aes_encrypt_key128(kKey, &ctx);
  hv::crypto::cbcEncrypt(&ctx, kIv, in.data(), ours.data(), 1024);
  OpenSslCipher cipher;
  cipher.encrypt(kIv, in.data(), theirs.data(), 1024);
  if (ours != theirs) return false;
  for (size_t n : {size_t{0}, size_t{55}, size_t{64}, size_t{1000}}) {
    unsigned char a[32], b[32];
    sha256(a, in.data(), static_cast<uint32_t>(n));
    OpenSslDigest md;
    md.digest(in.data(), n, b);
    if (std::memcmp(a, b, 32) != 0) return false;
  }
  return true;
}

// Figures of every run, by name, one entry per round.
using Figures = std::map<std::string, std::vector<double>>;

class Collector : public benchmark::ConsoleReporter {
public:
  explicit Collector(Figures& figures, bool quiet) : figures_(figures), quiet_(quiet) {}
  bool ReportContext(const Context& context) override { return quiet_ || ConsoleReporter::ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    if (!quiet_) ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && !run.error_occurred)
        figures_[run.run_name.function_name].push_back(it->second.value / 1e6);
    }
  }

private:
  Figures& figures_;
  bool quiet_;
};

void registerRound() {
  for (int64_t n : kSizes) {
    const std::string size = "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("aes/ours" + size).c_str(), BM_AesOurs, n)->MinTime(kMinTime);
    benchmark::RegisterBenchmark(("aes/openssl" + size).c_str(), BM_AesOpenSsl, n)->MinTime(kMinTime);
    benchmark::RegisterBenchmark(("sha256/ours" + size).c_str(), BM_ShaOurs, n)->MinTime(kMinTime);
    benchmark::RegisterBenchmark(("sha256/openssl" + size).c_str(), BM_ShaOpenSsl, n)->MinTime(kMinTime);
  }
  for (bool compress : {true, false}) {
    const std::string steps = compress ? "/zlib+aes" : "/aes";
    benchmark::RegisterBenchmark(("transform/ours" + steps).c_str(), BM_TransformOurs, compress)->MinTime(kMinTime);
    benchmark::RegisterBenchmark(("transform/peer" + steps).c_str(), BM_TransformPeer, compress)->MinTime(kMinTime);
  }
}

void runRound(Figures& figures, bool quiet) {
  registerRound();
  Collector collector(figures, quiet);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::ClearRegisteredBenchmarks();
}

// Runs one round in a child with the mask set and adds its figures. `args`
// are the command-line arguments to pass on (a benchmark filter, say).
bool runMaskedRound(Figures& figures, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("OPENSSL_ia32cap", kSoftwareMask, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char name[128];
  double value;
  int lines = 0;
  while (in && std::fscanf(in, "%127s %lf", name, &value) == 2) {
    figures[name].push_back(value);
    ++lines;
  }
  if (in) fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && lines > 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per-round ratios a/b of two series taken in the same rounds.
double medianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return median(r);
}

std::vector<double> joined(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> all(a);
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// `slower` is how far behind OpenSSL's software path ours may be.
void printTable(const char* title, const std::string& kind, double slower, Figures& def, Figures& sw) {
  std::printf("\n%s, MB/s, medians (goal: ours/OpenSSL-sw >= %.2f, i.e. within %.1fx)\n", title, 1.0 / slower,
              slower);
  std::printf("%-8s %10s %12s %12s %14s %16s %12s\n", "size", "ours", "OpenSSL", "OpenSSL-sw", "ours/OpenSSL",
              "ours/OpenSSL-sw", "sw/default");
  for (int64_t n : kSizes) {
    const std::string ours = kind + "/ours/" + std::to_string(n), theirs = kind + "/openssl/" + std::to_string(n);
    if (def[ours].empty() || def[theirs].empty()) continue;  // filtered out
    const double swRatio = sw[ours].empty() ? 0.0 : medianRatio(sw[ours], sw[theirs]);
    std::printf("%-8lld %10.1f %12.1f %12.1f %14.2f %16.2f %12.2f  %s\n", static_cast<long long>(n),
                median(joined(def[ours], sw[ours])), median(def[theirs]), median(sw[theirs]),
                medianRatio(def[ours], def[theirs]), swRatio, median(sw[theirs]) / median(def[theirs]),
                sw[ours].empty() ? "" : swRatio * slower >= 1.0 ? "met" : "MISSED");
  }
}

void printTransform(Figures& def, Figures& sw) {
  std::printf("\ntransform of a 1 KiB text, us per buffer, medians (peer: the same steps with zlib and OpenSSL,\n"
              "RAND_bytes for the random block)\n");
  std::printf("%-10s %-18s %10s %10s %12s\n", "steps", "OpenSSL path", "ours", "peer", "ours/peer");
  for (const char* steps : {"zlib+aes", "aes"}) {
    const std::string ours = std::string("transform/ours/") + steps, peer = std::string("transform/peer/") + steps;
    for (auto [label, figures] : {std::pair{"default", &def}, std::pair{"software", &sw}}) {
      const double o = median((*figures)[ours]), p = median((*figures)[peer]);
      if (o == 0.0 || p == 0.0) continue;
      // Time per buffer, so the ratio is the inverse of the throughput ratio.
      std::printf("%-10s %-18s %10.2f %10.2f %12.2f\n", steps, label, kTextSize / o, kTextSize / p,
                  medianRatio((*figures)[peer], (*figures)[ours]));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = argc > 1 && std::strcmp(argv[1], kChildFlag) == 0;
  if (!sameResults()) {
    std::fprintf(stderr, "crypto_bench: our AES-CBC or SHA-256 output differs from OpenSSL's\n");
    return 1;
  }
  if (child) {
    // Drop the flag and run one round quietly, figures to stdout.
    argv[1] = argv[0];
    int rest = argc - 1;
    benchmark::Initialize(&rest, argv + 1);
    Figures figures;
    runRound(figures, true);
    for (const auto& [name, values] : figures)
      for (double v : values) std::printf("%s %.6f\n", name.c_str(), v);
    return 0;
  }
  std::vector<std::string> childArgs{argv[0], kChildFlag};
  childArgs.insert(childArgs.end(), argv + 1, argv + argc);
  int rounds = kDefaultRounds;
  if (const char* r = std::getenv("HVCORE_BENCH_ROUNDS"); r && std::atoi(r) > 0) rounds = std::atoi(r);
  const bool listing = hv::bench::listingOnly(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (listing) {
    registerRound();
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }

  Figures def, sw;
  bool masked = true;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("\nround %d of %d: OpenSSL default path (the software path runs in a child after it)\n", round,
                rounds);
    std::fflush(stdout);
    runRound(def, false);
    if (masked && !runMaskedRound(sw, childArgs)) {
      std::printf("child with OPENSSL_ia32cap failed: no software-path figures\n");
      masked = false;
    }
  }

  std::printf("\nOpenSSL-sw: OpenSSL with OPENSSL_ia32cap=%s (scalar code); ratios are per round, within one "
              "process\n",
              kSoftwareMask);
  printTable("AES-128-CBC encryption", "aes", 1.5, def, sw);
  printTable("SHA-256", "sha256", 1.3, def, sw);
  printTransform(def, sw);
  std::printf("\nsw/default well below 1 shows the mask took effect; near 1 means this CPU has no such "
              "instructions or the mask was ignored.\n");
  benchmark::Shutdown();
  return 0;
}
