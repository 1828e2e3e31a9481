// The caption editor's start-up without widgets: its command line, its
// settings in the registry store (section "VyTelop") and its language.
#pragma once

#include <string>
#include <vector>

#include <platform/registry.h>

#include "scriblet/caption_model.h"

namespace scriblet {

constexpr const char* kEditorSection = "VyTelop";

// The project named on the command line (empty: none).  Switches are "/"
// or "-" followed by letters only, so "/home/u/a.qvl" is a file; "/q" and
// "-q" are taken and change nothing, as do the other switches.  The first
// file named counts.
std::string ProjectOnCommandLine(const std::vector<std::string>& args);

struct EditorSettings {
  bool english = true;
  bool transtags = true;         // Settings\Transtags
  int timeScale = 0;             // Settings\TimeScale: 0 frames, 1 hundredths
  bool exSetting = false;        // ExSetting: the expansion check box may be changed
  Colour textColour = 0xFFFFFF;  // Settings\TextColor
  int minimumPiece = 1000;
};

// The values of the user's store; English from the user's flag, then the
// machine-wide one (`machine`, may be null), then the locale.
EditorSettings ReadEditorSettings(const vy::Registry& user, const vy::Registry* machine, const std::string& locale);
// What the settings dialog's OK writes.
bool WriteDialogSettings(vy::Registry& user, bool transtags, int timeScale);
bool WriteTextColour(vy::Registry& user, Colour c);

// The recent projects, newest first (at most four).
std::vector<std::string> RecentProjects(const vy::Registry& user);
// Puts a project at the top of the list.
void AddRecentProject(vy::Registry& user, const std::string& path);

}  // namespace scriblet
