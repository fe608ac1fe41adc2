#include "history.h"

#include <algorithm>
#include <sstream>

#include "number_text.h"

namespace vboard {

namespace {

struct KindName {
  HistoryEntry::Kind kind;
  const char* name;
};

constexpr KindName kKindNames[] = {
    {HistoryEntry::Kind::kEntryRequest, "entry-request"},
    {HistoryEntry::Kind::kErase, "erase"},
    {HistoryEntry::Kind::kMassErase, "mass-erase"},
    {HistoryEntry::Kind::kWrite, "write"},
    {HistoryEntry::Kind::kGo, "go"},
    {HistoryEntry::Kind::kPowerCycle, "power-cycle"},
    {HistoryEntry::Kind::kWriteWhileBusy, "write-while-busy"},
};

}  // namespace

// "run 1 t 120500 write 0x08000100 256" / "run 1 t 30000 erase 1 2 3" /
// "run 1 t 2090000 write-while-busy 0x41".
std::string HistoryEntry::ToText() const {
  std::ostringstream out;
  out << "run " << run << " t " << time_us << ' ';
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) out << entry.name;
  }
  const std::string address_text = Hex(address, 8);
  switch (kind) {
    case Kind::kWrite: out << ' ' << address_text << ' ' << length; break;
    case Kind::kGo: out << ' ' << address_text; break;
    case Kind::kWriteWhileBusy: out << ' ' << Hex(address, 2); break;
    case Kind::kErase:
      for (const uint16_t page : pages) out << ' ' << page;
      break;
    default: break;
  }
  return out.str();
}

std::vector<HistoryEntry> LastRunEntries(const std::vector<HistoryEntry>& history) {
  int last = 0;
  for (const HistoryEntry& entry : history) last = std::max(last, entry.run);
  std::vector<HistoryEntry> entries;
  for (const HistoryEntry& entry : history) {
    if (entry.run == last) entries.push_back(entry);
  }
  return entries;
}

std::optional<HistoryEntry> HistoryEntry::FromText(const std::string& line) {
  std::istringstream in(line);
  std::string run_word, t_word, name;
  HistoryEntry entry{};
  if (!(in >> run_word >> entry.run >> t_word >> entry.time_us >> name) || run_word != "run" ||
      t_word != "t") {
    return std::nullopt;
  }
  bool known = false;
  for (const KindName& candidate : kKindNames) {
    if (name == candidate.name) {
      entry.kind = candidate.kind;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  std::string address_text;
  switch (entry.kind) {
    case Kind::kWrite:
      if (!(in >> address_text >> entry.length) || !ParseNumber(address_text, &entry.address)) {
        return std::nullopt;
      }
      break;
    case Kind::kGo:
    case Kind::kWriteWhileBusy:
      if (!(in >> address_text) || !ParseNumber(address_text, &entry.address)) {
        return std::nullopt;
      }
      break;
    case Kind::kErase: {
      unsigned page = 0;
      while (in >> page) entry.pages.push_back(static_cast<uint16_t>(page));
      break;
    }
    default: break;
  }
  return entry;
}

}  // namespace vboard
