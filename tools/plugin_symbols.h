// hvinspect's reading of a plugin library's symbol tables: why the dynamic
// loader cannot find an entry point the source seems to define. Main thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct NearMisses {
  std::vector<std::string> notes;
  // An ELF file whose section headers point outside it: what they describe
  // was not read. The dynamic loader does not read them, so it may load.
  bool corrupt = false;
};

// For an entry point `name` the loader did not find in `library`: the near
// misses its symbol tables show, one sentence each ("Load is defined but
// hidden ...", "Load is exported only C++-named, as hv::Load(...) ..."). No
// notes when the file shows none, or cannot be read as an ELF file of this
// machine's byte order (a stripped library keeps no hidden symbols to find).
NearMisses nearMisses(const std::filesystem::path& library, const std::string& name);
