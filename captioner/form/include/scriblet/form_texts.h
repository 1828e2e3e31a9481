// The caption editor's texts in English and Japanese: its messages by
// string id, its menus, the form's labels and the settings dialog.  The
// program picks the language once at start-up.
#pragma once

#include <optional>
#include <string>

#include <platform/types.h>

namespace scriblet {

// clang-format off
enum class Ui {
  Title,          // the application title (every message box's caption)
  Untitled,
  FileType,       // "Telop File (*.qvl)"
  FileMenu, New, Open, Save, SaveAs, Import, Output, Preview, Setting, Recent, Exit,
  EditMenu, Cut, Copy, Paste, Delete, SelectAll,
  HelpMenu, About, AboutTitle,
  SelectButton, ReplaceButton, AddButton, DeleteButton, PreviewButton, CreateButton,
  InButton, OutButton, CaptionHeading, ListIn, ListOut, ListCaption, LinkTab,
  Top, BackStep, PauseButton, PlayButton, StepButton, Tail,
  SettingsTitle, TimeScaleGroup, Frames, Hundredths, OutputGroup, Expand, Ok, Cancel,
  MovieFilter, OutputFilter, MarkupFilter,
};
// clang-format on

// UTF-8.
std::string UiText(Ui id, bool english);
// A message by string id, CP932 as message boxes take it (the core's and
// the caption model's messages included).
std::string MessageString(int id, bool english);

// English when the flag (the user's, else the machine-wide one) is set or
// the user's language is not Japanese.
bool ChooseEnglish(std::optional<DWORD> userFlag, std::optional<DWORD> machineFlag, const std::string& locale);

// "ver. a.b.c.d" of the build.
std::string VersionLine();

}  // namespace scriblet
