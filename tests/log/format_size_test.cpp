/*
 * Checks hv::core::formatSize against one table under two locales. Below 102400 bytes the table
 * expects a bare integer, digit-grouped only under en_US. From 102400 up it expects binary units
 * with at most two decimals, rounded up: 150000 / 1024 = 146.484… gives "146.49KiB". INT64_MIN
 * stays a bare integer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <locale>

#include <fmt/format.h>

#include "log/log.h"

namespace {

// Tells whether constructing the named locale succeeds on this machine, so the grouped tests can
// skip rather than fail.
bool haveEnUs() {
  try {
    std::locale("en_US.UTF-8");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct SizeCase {
  int64_t bytes;
  const char* grouped;  // with the en_US locale
  const char* plain;    // with the classic locale
};

// 1073741825 / 2^30 is 1.0000000009, so rounding up gives 1.01 rather than 1.
const SizeCase kSizes[] = {
    {0, "0", "0"},
    {999, "999", "999"},
    {102399, "102,399", "102399"},
    {-102399, "-102,399", "-102399"},
    {102400, "100KiB", "100KiB"},
    {150000, "146.49KiB", "146.49KiB"},
    {1536000, "1.47MiB", "1.47MiB"},
    {-204800, "-200KiB", "-200KiB"},
    {1073741824, "1GiB", "1GiB"},
    {1073741825, "1.01GiB", "1.01GiB"},  // rounds up, never down
    {INT64_MAX, "8EiB", "8EiB"},
    {INT64_MIN, "-9,223,372,036,854,775,808", "-9223372036854775808"},
};

TEST(FormatSize, PlainLocaleTable) {
  for (const auto& c : kSizes) EXPECT_EQ(hv::core::formatSize(c.bytes, std::locale::classic()), c.plain) << c.bytes;
}

TEST(FormatSize, GroupedWithTheProcessLocale) {
  if (!haveEnUs()) GTEST_SKIP() << "en_US.UTF-8 is not installed (tools/deps.sh generates it)";
  for (const auto& c : kSizes) EXPECT_EQ(formatSize(c.bytes), c.grouped) << c.bytes;
}

TEST(FormatSize, ProcessLocaleGroupsDigitsWhenInstalled) {
  if (!haveEnUs()) GTEST_SKIP() << "en_US.UTF-8 is not installed";
  EXPECT_EQ(fmt::format(hv::core::getLoc(), "{:L}", 1234567), "1,234,567");
}

}  // namespace
