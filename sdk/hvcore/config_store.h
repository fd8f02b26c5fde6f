// hvcore plugin SDK: the crash-safe configuration-file store.
//
// A save never writes the file in place. It writes a companion file, named
// like the file with ".pending" appended, with synchronous data writes, then
// renames the companion over the file and syncs the directory. A power cut
// therefore leaves either the old file or the new one, never a mix:
//
//   cut while the companion is written   the file is untouched; the next load
//                                        deletes the broken companion
//   cut after writing, before the rename the next load finds a complete
//                                        companion and moves it over the file
//   cut after the rename                 the new file
//
// These are C++ functions exported by the core executable; a plugin resolves
// them at load time like the other services. They keep no state, may be called
// from any thread, and open and close their own descriptors. Two saves of the
// same path at once are not coordinated (they share one companion name), so a
// plugin serialises its own saves of a file. Every failure is thrown as
// std::runtime_error; catch it in the plugin, since nothing may unwind into the
// core's calls. The texts are:
//   "Failed to open <file> - <error>", "Failed to get size of <file> - <error>",
//   "Failed to read <file> - <error>", "Failed to write <file> - <error>"
//     (<file> is the file or the companion, whichever failed; <error> is the C
//     library's text for errno),
//   "Failed - not xml content", and the XML parser's message for a malformed file.
//
// This header depends on the C++ standard library only.
#pragma once

#include <string>
#include <string_view>

namespace hvcfg {

// The whole text of the XML file at `path` (relative to the working directory
// or absolute). A complete companion left by an interrupted save is preferred
// and moved over the file first; otherwise the file itself is read and a broken
// companion deleted. Throws for the file only: a missing or broken companion is
// not an error. The text must begin with "<?xml" and parse.
std::string loadConfig(std::string_view path);

// Saves `xml` as the file at `path` through the companion. Throws "Failed - not
// xml content" without writing anything unless `xml` begins with "<?xml".
void saveConfig(std::string_view path, std::string_view xml);

// Saves any bytes as the file at `path` through the companion (created with
// permissions 0644, reduced by the process umask). On failure the file keeps
// its old content; at worst an incomplete companion remains. Opaque files have
// no load of their own: read them directly.
void saveConfigOpaque(std::string_view path, std::string_view data);

}  // namespace hvcfg
