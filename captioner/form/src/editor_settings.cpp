/*
 * Finds the project argument on the command line and maps registry values to start-up settings and
 * back. The readers take one snapshot of the store and replace missing values with defaults; the
 * dialog's values and the recent list are each written as one batch of changes. Readers and
 * writers share the same value names, so a renamed one must change for both.
 */
#include "scriblet/editor_settings.h"

#include <algorithm>
#include <cctype>

#include "scriblet/form_texts.h"

namespace scriblet {

namespace {
constexpr const char* kTranstags = "Settings\\Transtags";
constexpr const char* kTimeScale = "Settings\\TimeScale";
constexpr const char* kTextColor = "Settings\\TextColor";
constexpr int kRecentCount = 4;

// Value names count from 1: index 0 is "File1".
std::string recentKey(int i) { return "Recent File List\\File" + std::to_string(i + 1); }

// One character that is not a letter makes the argument a file, so "-q2" is a project name, and so
// is a lone "-". The unsigned char parameter keeps isalpha defined for bytes above 0x7F.
bool isSwitch(const std::string& a) {
  if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
  return std::all_of(a.begin() + 1, a.end(), [](unsigned char c) { return std::isalpha(c); });
}
}  // namespace

std::string ProjectOnCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.empty() || isSwitch(a)) continue;
    return a;
  }
  return {};
}

EditorSettings ReadEditorSettings(const vy::Registry& user, const vy::Registry* machine, const std::string& locale) {
  const vy::Registry::Snapshot s = user.read();
  EditorSettings e;
  e.english =
      ChooseEnglish(s.getDword("", "English"), machine ? machine->getDword("", "English") : std::nullopt, locale);
  e.transtags = s.getDword(kEditorSection, kTranstags).value_or(1) != 0;
  // Any stored value but 0 reads as 1, the only other scale.
  e.timeScale = s.getDword(kEditorSection, kTimeScale).value_or(0) ? 1 : 0;
  e.exSetting = s.getDword(kEditorSection, "ExSetting").value_or(0) != 0;
  // The mask drops the top byte: a stored 0xFF102030 reads as 0x102030.
  e.textColour = Colour(s.getDword(kEditorSection, kTextColor).value_or(0xFFFFFF) & 0xFFFFFF);
  return e;
}

bool WriteDialogSettings(vy::Registry& user, bool transtags, int timeScale) {
  vy::Registry::Changes c;
  c.setDword(kEditorSection, kTranstags, transtags ? 1 : 0);
  c.setDword(kEditorSection, kTimeScale, DWORD(timeScale));
  return user.apply(c);
}

bool WriteTextColour(vy::Registry& user, Colour c) { return user.setDword(kEditorSection, kTextColor, DWORD(c)); }

std::vector<std::string> RecentProjects(const vy::Registry& user) {
  const vy::Registry::Snapshot s = user.read();
  std::vector<std::string> out;
  for (int i = 0; i < kRecentCount; ++i)
    if (auto v = s.getString(kEditorSection, recentKey(i)); v && !v->empty()) out.push_back(*v);
  return out;
}

void AddRecentProject(vy::Registry& user, const std::string& path) {
  std::vector<std::string> list = RecentProjects(user);
  // Erasing first moves a known path to the top instead of listing it twice. The comparison is
  // exact, so another spelling of the same path is a separate entry.
  list.erase(std::remove(list.begin(), list.end(), path), list.end());
  list.insert(list.begin(), path);
  if (list.size() > size_t(kRecentCount)) list.resize(kRecentCount);
  vy::Registry::Changes c;
  for (int i = 0; i < kRecentCount; ++i) {
    // Slots past the end are removed: with two projects, File3 and File4 go, so no old entry comes
    // back on the next read.
    if (size_t(i) < list.size()) c.setString(kEditorSection, recentKey(i), list[size_t(i)]);
    else c.remove(kEditorSection, recentKey(i));
  }
  user.apply(c);
}

}  // namespace scriblet
