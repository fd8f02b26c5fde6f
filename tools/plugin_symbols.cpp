// Reads a library's ELF symbol tables (.dynsym, and .symtab when it was not
// stripped) for hvinspect's near misses; 32- and 64-bit, this machine's byte
// order.
#include "plugin_symbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

namespace {

// A name can show up twice, once from .dynsym and once from .symtab, each with its own flags.
struct Symbol {
  std::string name;
  bool dynamic;  // in .dynsym: what the loader sees
  // True when st_shndx is not SHN_UNDEF, meaning the library itself provides the symbol instead of
  // importing it.
  bool defined;
  bool hidden;   // local binding, or hidden/internal visibility
};

// Whether [offset, offset + length) lies inside a file of `size` bytes,
// without computing a sum that a crafted header could wrap.
bool within(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

struct Symbols {
  std::vector<Symbol> list;
  bool corrupt = false;  // a section header points outside the file
};

// One body serves both ELF classes. Bind is passed as a function because ELF32_ST_BIND and
// ELF64_ST_BIND are macros. Section and symbol-table ranges are checked before anything is copied
// from them, and a bad table sets `corrupt` but only that table is skipped.
template <class Ehdr, class Shdr, class Sym, unsigned char (*Bind)(unsigned char)>
Symbols readSymbols(const std::string& file) {
  Symbols out;
  Ehdr eh;
  if (file.size() < sizeof eh) return out;
  std::memcpy(&eh, file.data(), sizeof eh);
  // A file without a section table returns empty without being marked corrupt.
  if (eh.e_shoff == 0 || eh.e_shnum == 0) return out;  // no section table: nothing to read
  // Entries are copied as whole structs, so their size must match exactly. The count times the
  // size is computed in 64 bits: at most 65535 entries of 64 bytes, which cannot wrap.
  if (eh.e_shentsize != sizeof(Shdr) || !within(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Shdr), file.size())) {
    out.corrupt = true;
    return out;
  }
  auto section = [&](size_t i) {
    Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Shdr), sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM && sh.sh_type != SHT_SYMTAB) continue;
    // sh_link must name an existing section before section() reads that header.
    if (sh.sh_link >= eh.e_shnum || !within(sh.sh_offset, sh.sh_size, file.size())) {
      out.corrupt = true;
      continue;
    }
    const Shdr strings = section(sh.sh_link);
    if (!within(strings.sh_offset, strings.sh_size, file.size())) {
      out.corrupt = true;
      continue;
    }
    const std::string_view names(file.data() + strings.sh_offset, strings.sh_size);
    // Written as a subtraction so the sum never overflows: `at` never exceeds sh_size. With
    // 24-byte entries and sh_size 50, entries are read at 0 and 24, and the last 2 bytes are
    // ignored.
    for (size_t at = 0; sizeof(Sym) <= sh.sh_size - at; at += sizeof(Sym)) {
      Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + at, sizeof sym);
      // Index 0 is the empty name; an index past the string table is skipped rather than read.
      if (sym.st_name == 0 || sym.st_name >= names.size()) continue;
      // The name runs to the first NUL, or to the table's end when none follows.
      const std::string_view name = names.substr(sym.st_name);
      // The low two bits of st_other hold the ELF symbol visibility.
      const unsigned visibility = sym.st_other & 0x3;
      out.list.push_back(Symbol{std::string(name.substr(0, name.find('\0'))), sh.sh_type == SHT_DYNSYM,
                                sym.st_shndx != SHN_UNDEF,
                                Bind(sym.st_info) == STB_LOCAL || visibility == STV_HIDDEN ||
                                    visibility == STV_INTERNAL});
    }
  }
  return out;
}

unsigned char bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char bind64(unsigned char info) { return ELF64_ST_BIND(info); }

// The whole file is read into memory. An unreadable file yields an empty string and is rejected
// like a non-ELF one, without being marked corrupt. The byte order must match this machine's,
// because headers are copied as raw structs.
Symbols symbols(const std::filesystem::path& library) {
  std::ifstream in(library, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return {};
  const unsigned char order = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (static_cast<unsigned char>(file[EI_DATA]) != order) return {};
  if (file[EI_CLASS] == ELFCLASS32) return readSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32>(file);
  if (file[EI_CLASS] == ELFCLASS64) return readSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64>(file);
  return {};
}

// "ns::Load(args)" for a mangled function whose unqualified name is `name`.
std::string demangledAs(const std::string& symbol, const std::string& name) {
  // Only Itanium-mangled names, which begin with "_Z", are tried.
  if (symbol.rfind("_Z", 0) != 0) return {};
  int status = 0;
  // __cxa_demangle returns memory from malloc, so std::free releases it.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || text == nullptr) return {};
  const std::string_view full(text.get());
  // A demangled function name includes its parameter list; anything without one is not a function
  // and is skipped.
  const auto paren = full.find('(');
  if (paren == std::string_view::npos) return {};
  std::string_view base = full.substr(0, paren);
  // "hv::Load(int)" gives the base "hv::Load" and then "Load", which is compared with `name`.
  if (const auto colons = base.rfind("::"); colons != std::string_view::npos) base.remove_prefix(colons + 2);
  return base == name ? std::string(full) : std::string();
}

}  // namespace

// Undefined symbols are ignored. A defined symbol named exactly `name` that is hidden, or appears
// only in .symtab, yields one note at most, even when both tables list it. Each exported C++
// function whose unqualified name matches adds its own note.
NearMisses nearMisses(const std::filesystem::path& library, const std::string& name) {
  NearMisses found;
  std::vector<std::string>& notes = found.notes;
  const Symbols all = symbols(library);
  found.corrupt = all.corrupt;
  bool hiddenNoted = false;
  for (const Symbol& s : all.list) {
    if (!s.defined) continue;
    if (s.name == name && (s.hidden || !s.dynamic) && !hiddenNoted) {
      hiddenNoted = true;
      notes.push_back(name + " is defined but hidden (built with -fvisibility=hidden?): define it with "
                      "HV_PLUGIN_EXPORT");
    } else if (const std::string cxx = demangledAs(s.name, name); !cxx.empty() && s.dynamic) {
      notes.push_back(name + " is exported only C++-named, as " + cxx + " (" + s.name +
                      "): define it with HV_PLUGIN_EXPORT, outside any namespace, with the parameter types "
                      "of hvcore/plugin.h");
    }
  }
  return found;
}
