// Message severities; shared by every thread that logs.
#pragma once

// Message severities. Any integer in between is a valid level where a level is
// an int; the console colour is chosen by level / 25.
enum LogLevel : int {
  Debug = 0,
  Info = 25,
  Warning = 50,
  Error = 75,
  Critical = 100,
};

inline constexpr int kDefaultLogLevel = Info;
