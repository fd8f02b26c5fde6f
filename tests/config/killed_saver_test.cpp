// A real process saving two documents in turn, killed with SIGKILL at random
// moments: whatever the moment, the next load gives one of the two documents
// whole.
#include <hvcore/config_store.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "config/store_seam.h"

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// Up to this many kills, fewer (but never below the minimum) once the time
// budget is spent: forks are slow under an emulator or a sanitizer.
constexpr int kKills = 300;
constexpr int kMinimumKills = 100;
constexpr std::chrono::seconds kBudget{6};

std::string document(char mark) {
  std::string text = "<?xml?>\n<hDVR>\n";
  for (int i = 0; i < 40; ++i) {
    text += "\t<Plugin ID=\"" + std::to_string(i << 16) + "\" Filename=\"Plugin" + std::to_string(i) +
            "PI.so\" Mark=\"" + std::string(40, mark) + "\"/>\n";
  }
  return text + "</hDVR>\n\n";
}

// The child: saves a and b in turn until it is killed; says so after its
// first save.
[[noreturn]] void saveForever(const std::string& file, const std::string& a, const std::string& b, int ready) {
  try {
    for (unsigned n = 0;; ++n) {
      hvcfg::saveConfig(file, n % 2 == 0 ? a : b);
      if (n == 0 && ::write(ready, "r", 1) != 1) ::_exit(3);
    }
  } catch (...) {
    ::_exit(2);
  }
}

TEST(KilledSaver, EveryLoadAfterAKillIsOneOfTheTwoDocuments) {
  const hv::test::ScratchDir dir;
  const std::string file = (dir.path() / "core.xml").string();
  const std::string a = document('a');
  const std::string b = document('b');
  hvcfg::saveConfig(file, a);

  // How long one save takes here, so that kills are spread over a few saves.
  const auto t0 = steady_clock::now();
  for (int i = 0; i < 5; ++i) hvcfg::saveConfig(file, i % 2 == 0 ? b : a);
  const auto perSave = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - t0) / 5;

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, 3 * perSave.count() + 1);
  int loadedA = 0, loadedB = 0, companionLeft = 0;
  const auto deadline = steady_clock::now() + kBudget;
  int kills = 0;
  for (; kills < kKills && (kills < kMinimumKills || steady_clock::now() < deadline); ++kills) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      saveForever(file, a, b, ready[1]);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    const bool started = ::poll(&p, 1, 30'000) == 1;
    ::close(ready[0]);
    // The random moment of the kill is what this test is about.
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "the saver never finished a save";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saver ended on its own: " << status;

    if (fs::exists(file + ".pending")) ++companionLeft;
    const std::string text = hvcfg::loadConfig(file);
    if (text == a) {
      ++loadedA;
    } else if (text == b) {
      ++loadedB;
    } else {
      FAIL() << "kill " << kills << " left neither document:\n" << text;
    }
  }
  std::printf("%d kills (about %lld us per save): a companion was left by %d; the load gave a %d, b %d times\n",
              kills, static_cast<long long>(perSave.count()), companionLeft, loadedA, loadedB);
  EXPECT_EQ(loadedA + loadedB, kills);
}

}  // namespace
