// The crypto service through the plugin callback: protect and unprotect of a
// 64-byte secret per operation, next to the same work done with OpenSSL
// (SHA-256 of the machine identifier for each request, AES-128-CBC of the
// zero-padded secret behind an encrypted random block, then the way back).
// Both sides build a fresh key schedule per request, as the service does.
//
// Rounds alternate the two sides so that load from elsewhere on the machine
// falls on both; the ratio is the median of the per-round ratios. Rates are
// per CPU second (system time included: the service reads the random block
// from the operating system). HVCORE_BENCH_ROUNDS sets the rounds (default 7).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <hvcore/event.h>

#include "core/dvrcore.h"
#include "support/core_access.h"

namespace {

using namespace hv::core;

constexpr const char* kMachineId = "5f0c2a9e7d61b4c3a8e2f0d9c7b6a5e4f3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8\n";
constexpr size_t kSecretSize = 64;
constexpr size_t kCapacity = 128;  // room for the protected form: 16 + 80 bytes
constexpr int kDefaultRounds = 7;
constexpr double kMinTime = 0.3;
constexpr double kGoal = 0.5;

std::string secret() {
  std::string s;
  for (size_t i = 0; i < kSecretSize; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

EventParms request(char* buffer, int32_t param, uint32_t operation) {
  EventParms e = makeEvent();
  e.type = kCrypto;
  e.deviceId = 0x00050000;
  e.flags = operation;
  e.data = buffer;
  e.length = kCapacity;
  e.param = param;
  return e;
}

// Protect then unprotect through the callback; false when the secret did not
// come back.
bool serviceRoundTrip(char* buffer, const std::string& plain) {
  std::memcpy(buffer, plain.data(), plain.size());
  EventParms e = request(buffer, static_cast<int32_t>(plain.size()), kCryptoProtect);
  if (DvrCore::eventReceiver(&e, nullptr) != kCryptoDone) return false;
  if (DvrCore::eventReceiver(&e, nullptr) != kCryptoDone) return false;
  return static_cast<size_t>(e.param) == plain.size() && std::memcmp(buffer, plain.data(), plain.size()) == 0;
}

class OpenSslService {
public:
  OpenSslService() : cipher_(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
    md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }
  ~OpenSslService() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
    EVP_MD_free(md_);
  }
  OpenSslService(const OpenSslService&) = delete;
  OpenSslService& operator=(const OpenSslService&) = delete;

  // buffer: the secret (n bytes) in, the protected form out; returns its length.
  int protect(unsigned char* buffer, size_t n) {
    unsigned char key[32];
    EVP_Digest(kMachineId, std::strlen(kMachineId), key, nullptr, md_, nullptr);
    const size_t padded = n <= 16 ? 16 : n + 16 - n % 16;
    unsigned char work[kCapacity] = {};
    RAND_bytes(work, 16);
    std::memcpy(work + 16, buffer, n);
    // A zero IV makes the first output block AES of the random block, which
    // then chains into the rest: the service's layout.
    const unsigned char zeroIv[16] = {};
    int produced = 0;
    EVP_EncryptInit_ex2(ctx_, cipher_, key, zeroIv, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    EVP_EncryptUpdate(ctx_, buffer, &produced, work, static_cast<int>(16 + padded));
    return produced;
  }
  // buffer: the protected form (m bytes) in, the text out; returns its length.
  int unprotect(unsigned char* buffer, size_t m) {
    unsigned char key[32];
    EVP_Digest(kMachineId, std::strlen(kMachineId), key, nullptr, md_, nullptr);
    unsigned char plain[kCapacity];
    int produced = 0;
    EVP_DecryptInit_ex2(ctx_, cipher_, key, buffer, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    EVP_DecryptUpdate(ctx_, plain, &produced, buffer + 16, static_cast<int>(m - 16));
    const size_t n = strnlen(reinterpret_cast<const char*>(plain), static_cast<size_t>(produced));
    std::memcpy(buffer, plain, n);
    std::memset(buffer + n, 0, kCapacity - n);
    return static_cast<int>(n);
  }

private:
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  EVP_MD* md_;
};

void BM_Service(benchmark::State& state) {
  const std::string plain = secret();
  char buffer[kCapacity];
  for (auto _ : state) {
    if (!serviceRoundTrip(buffer, plain)) state.SkipWithError("the service lost the secret");
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSsl(benchmark::State& state) {
  const std::string plain = secret();
  unsigned char buffer[kCapacity];
  OpenSslService peer;
  for (auto _ : state) {
    std::memcpy(buffer, plain.data(), plain.size());
    const int m = peer.protect(buffer, plain.size());
    if (peer.unprotect(buffer, static_cast<size_t>(m)) != static_cast<int>(plain.size()))
      state.SkipWithError("OpenSSL lost the secret");
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

// Both sides must produce the same bytes before any figure is taken: OpenSSL
// unprotects what the service protected.
bool sameResults() {
  const std::string plain = secret();
  char buffer[kCapacity];
  std::memcpy(buffer, plain.data(), plain.size());
  EventParms e = request(buffer, static_cast<int32_t>(plain.size()), kCryptoProtect);
  if (DvrCore::eventReceiver(&e, nullptr) != kCryptoDone || e.param != 16 + 80) return false;
  OpenSslService peer;
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  return peer.unprotect(bytes, static_cast<size_t>(e.param)) == static_cast<int>(plain.size()) &&
         std::memcmp(buffer, plain.data(), plain.size()) == 0 && serviceRoundTrip(buffer, plain);
}

using Figures = std::map<std::string, std::vector<double>>;

class Collector : public benchmark::ConsoleReporter {
public:
  explicit Collector(Figures& figures) : figures_(figures) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && !run.error_occurred)
        figures_[run.run_name.function_name].push_back(it->second.value);
    }
  }

private:
  Figures& figures_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  DvrCore core("/nonexistent/hvcore");
  hv::test::set(core, {.machineId = kMachineId});
  setCore(&core);
  if (!sameResults()) {
    std::fprintf(stderr, "crypto_service_bench: OpenSSL does not unprotect what the service protected\n");
    return 1;
  }
  int rounds = kDefaultRounds;
  if (const char* r = std::getenv("HVCORE_BENCH_ROUNDS"); r && std::atoi(r) > 0) rounds = std::atoi(r);
  benchmark::Initialize(&argc, argv);

  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which side runs first.
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        benchmark::RegisterBenchmark("crypto_service/ours", BM_Service)->MinTime(kMinTime);
      } else {
        benchmark::RegisterBenchmark("crypto_service/openssl", BM_OpenSsl)->MinTime(kMinTime);
      }
    }
    Collector collector(figures);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::ClearRegisteredBenchmarks();
  }

  const auto& ours = figures["crypto_service/ours"];
  const auto& peer = figures["crypto_service/openssl"];
  if (!ours.empty() && !peer.empty()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) ratios.push_back(ours[i] / peer[i]);
    const double ratio = median(ratios);
    std::printf("\ncrypto service, protect + unprotect of a %zu-byte secret, ops/s (CPU), medians of %d rounds\n",
                kSecretSize, rounds);
    std::printf("%12s %12s %12s  goal >= %.2f: %s\n", "ours", "OpenSSL", "ours/OpenSSL", kGoal,
                ratio >= kGoal ? "met" : "MISSED");
    std::printf("%12.0f %12.0f %12.2f\n", median(ours), median(peer), ratio);
  }
  setCore(nullptr);
  benchmark::Shutdown();
  return 0;
}
