// The caption text editor's rules on the caption model: caret, wrap,
// deletion, selection, attributes and effects.
#include "scriblet/caption_editor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace scriblet {
namespace {

// The chain as text: characters as themselves, line breaks as '\n', and
// elements as [W] wait, [B] blink, [P] wipe, [L] link.
std::string Chain(const CCaptionText& c) {
  // Unlike plain text, this form shows where an element stands among the characters, which is what
  // most effect rules are about.
  std::string s;
  for (const CCaptionElement* n = c.head; n; n = n->next) {
    if (n->IsChar()) s.append(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
    else if (n->IsLineBreak()) s += '\n';
    else if (n->Type() == CA_WAIT) s += "[W]";
    else if (n->Type() == CA_BLINK) s += "[B]";
    else if (n->Type() == CA_WIPE) s += "[P]";
    else if (n->Type() == CA_LINK) s += "[L]";
    else s += "[?]";
  }
  return s;
}

// One letter per character: 'b' blink, 'l' link, '.' neither.
std::string Marks(const CCaptionText& c, std::uint32_t bit) {
  // A star stands for a character with the bit and a dot for one without. Breaks and elements add
  // nothing, so the marks line up with the characters alone.
  std::string s;
  for (const CCaptionElement* n = c.head; n; n = n->next)
    if (n->IsChar()) s += (n->flags & bit) ? '*' : '.';
  return s;
}

// Holds an editor with cells of 8 by 16 on a grid of 20 by 2 and counts its two kinds of notice.
// Tests drive it directly, without a widget.
struct EditorRules : ::testing::Test {
  CaptionEditor ed;
  int changes = 0, selChanges = 0;
  void SetUp() override {
    ed.SetCellSize(8, 16);
    ed.SetGrid(20, 2);
    ed.notify = [this](int code) {
      if (code == kEditChange) ++changes;
      if (code == kEditSelChange) ++selChanges;
    };
  }
  void Type(const std::string& bytes) {
    // The bytes are read as unsigned, so those from 0x80 up reach OnChar as their real values.
    for (unsigned char c : bytes) ed.OnChar(c);
  }
  // Loads an empty caption, so earlier text and the caret position are gone as well.
  void Wrap(bool on) {
    CCaptionText c;
    c.wrap = on;
    ed.SetCaption(c);
  }
  void Select(int from, int to) {  // columns on row 0
    ed.SelectRange({from, 0}, {to, 0}, true);
  }
  void Reset() { changes = selChanges = 0; }
};

TEST_F(EditorRules, DoubleByteCharacterIsOneNodeAndALoneLeadByteWaits) {
  ed.OnChar(0x82);
  // Half a character makes neither a node nor a notice. Both come with the second byte.
  EXPECT_EQ(ed.Caption().head, nullptr);
  EXPECT_EQ(changes, 0);
  ed.OnChar(0xA0);
  ASSERT_NE(ed.Caption().head, nullptr);
  // Head and tail being the same node shows that the two bytes did not become two nodes.
  EXPECT_EQ(ed.Caption().head, ed.Caption().tail);
  EXPECT_EQ(ed.Caption().head->byteCount, 2);
  EXPECT_EQ(ed.Caption().head->character[0], 0x82);
  EXPECT_EQ(ed.Caption().head->character[1], 0xA0);
  EXPECT_EQ(ed.Caret().column, 2);
  EXPECT_EQ(changes, 1);
}

TEST_F(EditorRules, CaretAfterTypingAtTheEndOfARow) {
  struct Case {
    bool wrap;
    int before;         // single-byte characters typed first
    std::string typed;  // then this
    int column, row;
  };
  // On 20 columns, 18 + 2 fills the row and the caret goes to {0, 1}; so it does after 20 letters,
  // and one more gives {1, 1}. Without wrapping the column just grows, 19 + 2 = 21.
  const Case cases[] = {
      {true, 19, "\x82\xA0", 2, 1},  // a double-byte character at column 19 of 20 wraps whole
      {true, 19, "a", 0, 1},        {true, 18, "\x82\xA0", 0, 1}, {true, 20, "a", 1, 1}, {false, 19, "\x82\xA0", 21, 0},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty caption.
    Wrap(c.wrap);
    Type(std::string(static_cast<size_t>(c.before), 'a'));
    Type(c.typed);
    EXPECT_EQ(ed.Caret().column, c.column) << c.wrap << " " << c.before;
    EXPECT_EQ(ed.Caret().row, c.row) << c.wrap << " " << c.before;
    // The next character goes to the end.
    ed.OnChar('z');
    // The caret is worked out by arithmetic but looked up by walking the chain. This shows that
    // both agree right after a wrap.
    EXPECT_EQ(Chain(ed.Caption()).back(), 'z');
  }
}

TEST_F(EditorRules, BackspaceAtTheStartDoesNothingAndWithASelectionDeletesOnlyIt) {
  Type("abcd");
  ed.Move(CaretMove::Home, false);
  Reset();
  // The caret cannot step left here. If Backspace deleted all the same, it would take the a in
  // front of it.
  ed.Backspace();
  EXPECT_EQ(Chain(ed.Caption()), "abcd");
  EXPECT_EQ(changes, 0);

  Select(1, 3);
  ed.Move(CaretMove::End, true);  // caret at the end, selection b..d
  // Selecting by range leaves the caret at the end, away from the selected text.
  Select(1, 3);
  // Only b and c go, with no step to the left, and the caret comes to where they stood.
  ed.Backspace();
  EXPECT_EQ(Chain(ed.Caption()), "ad");
  EXPECT_FALSE(ed.HasSelection());
  EXPECT_EQ(ed.Caret().column, 1);
  ed.Move(CaretMove::End, false);
  ed.Backspace();
  EXPECT_EQ(Chain(ed.Caption()), "a");
}

TEST_F(EditorRules, PastedCarriageReturnLineFeedGivesOneLineBreak) {
  // Carriage returns are dropped and line feeds kept, so the two pairs give two rows above the
  // last character.
  ed.Paste("ab\r\ncd\r\n\x82\xA0");
  EXPECT_EQ(Chain(ed.Caption()), "ab\ncd\n\x82\xA0");
  EXPECT_EQ(ed.Caret().row, 2);
  EXPECT_EQ(ed.Caret().column, 2);
}

TEST_F(EditorRules, ShiftArrowsSelectAndStopAtTheEnd) {
  Type("abc\nde");
  ed.Move(CaretMove::Home, false);
  ed.Move(CaretMove::Right, true);
  ed.Move(CaretMove::Right, true);
  EXPECT_EQ(ed.SelectedText(), "ab");
  // Steps past the end change nothing. The line break takes one step like a character and shows in
  // the selected text.
  for (int i = 0; i < 10; ++i) ed.Move(CaretMove::Right, true);
  EXPECT_EQ(ed.SelectedText(), "abc\nde");
  EXPECT_EQ(ed.Caret().row, 1);
  EXPECT_EQ(ed.Caret().column, 2);
  ed.Move(CaretMove::Left, true);
  EXPECT_EQ(ed.SelectedText(), "abc\nd");
  // The caret goes from {1, 1} to {1, 0} while the anchor stays at the start, so only the a lies
  // between them.
  ed.Move(CaretMove::Up, true);
  EXPECT_EQ(ed.SelectedText(), "a");
  // A move without Shift ends the selection.
  ed.Move(CaretMove::Left, false);
  EXPECT_FALSE(ed.HasSelection());
  EXPECT_EQ(ed.SelectedText(), "");
}

TEST_F(EditorRules, UpAndDownKeepTheColumnAsFarAsTheRowAllows) {
  Type("abcdef\nab\nabcd");
  // From column 4 of the last row the caret is cut back to 2, the length of "ab".
  ed.Move(CaretMove::Up, false);
  EXPECT_EQ(ed.Caret().row, 1);
  EXPECT_EQ(ed.Caret().column, 2);
  // The shortened column is what counts from now on: the caret stays at 2 although the first row
  // has six characters.
  ed.Move(CaretMove::Up, false);
  EXPECT_EQ(ed.Caret().row, 0);
  EXPECT_EQ(ed.Caret().column, 2);
  ed.Move(CaretMove::Up, false);
  EXPECT_EQ(ed.Caret().row, 0);
  // Three rows down from row 0 would be row 3, so the caret stops in the last row.
  ed.Move(CaretMove::PageDown, false);
  EXPECT_EQ(ed.Caret().row, 2);
}

TEST_F(EditorRules, BlinkOverAPartlyBlinkingSelection) {
  Type("abcdef");
  CBlinkElement proto;
  std::vector<char> params(16);
  // The values of a default element serve as valid parameters for the calls below.
  proto.GetParams(params.data(), 16);
  Select(2, 6);
  ed.SetEffect(CA_BLINK, params.data(), 16);
  EXPECT_EQ(Chain(ed.Caption()), "ab[B]cdef");
  EXPECT_EQ(Marks(ed.Caption(), CA_BLINK), "..****");

  // A selection over the start of the blink: one element covers it, and the
  // rest of the old blink keeps blinking.
  Select(0, 4);
  // The element before c is taken out and put back before e, where the old blink goes on, and the
  // new one opens at a.
  ed.SetEffect(CA_BLINK, params.data(), 16);
  EXPECT_EQ(Chain(ed.Caption()), "[B]abcd[B]ef");
  EXPECT_EQ(Marks(ed.Caption(), CA_BLINK), "******");

  // A selection inside a blink splits it in three.
  Select(1, 2);
  ed.RemoveEffect(CA_BLINK);
  // Only b stops blinking. The element before c is a copy of the one before a, as nothing else
  // would reopen the effect there.
  EXPECT_EQ(Chain(ed.Caption()), "[B]ab[B]cd[B]ef");
  EXPECT_EQ(Marks(ed.Caption(), CA_BLINK), "*.****");
  // Normalizing must find nothing to change, so the edits already leave the elements in their
  // proper form.
  ed.Caption().NormalizeElements(kTypeMask);
  EXPECT_EQ(Chain(ed.Caption()), "[B]ab[B]cd[B]ef");
}

TEST_F(EditorRules, TypedTextTakesTheAttributesAtTheNewCaret) {
  Type("abcd");
  CBlinkElement proto;
  char params[16];
  proto.GetParams(params, 16);
  Select(0, 2);
  ed.SetEffect(CA_BLINK, params, 16);
  ed.Move(CaretMove::Home, false);  // caret before 'a', which blinks
  // The x goes behind the blink element and before a, so the element now opens at x and still
  // reaches a and b.
  ed.OnChar('x');
  ed.Move(CaretMove::End, false);  // the last character does not blink
  // At the end there is no character after the caret, so the last one lends its attributes.
  ed.OnChar('y');
  EXPECT_EQ(Chain(ed.Caption()), "[B]xabcdy");
  EXPECT_EQ(Marks(ed.Caption(), CA_BLINK), "***...");
}

TEST_F(EditorRules, ASecondLinkIsRefusedAndTheFirstLinksTargetChanges) {
  Type("abcdef");
  Select(0, 2);
  // The size includes the terminating zero: 8 characters plus 1.
  ed.SetEffect(CA_LINK, "http://a", 9);
  EXPECT_EQ(Chain(ed.Caption()), "[L]abcdef");
  EXPECT_EQ(Marks(ed.Caption(), CA_LINK), "**....");
  Select(4, 6);
  EXPECT_TRUE(ed.HasLinkElement());
  ed.SetEffect(CA_LINK, "tel:123", 8);
  // The selected e and f do not become link text; the existing element only takes the new target.
  EXPECT_EQ(Chain(ed.Caption()), "[L]abcdef");
  EXPECT_EQ(Marks(ed.Caption(), CA_LINK), "**....");
  // Ends the selection and puts the caret before the linked a, from which LinkTarget then reads.
  ed.Move(CaretMove::Home, false);
  EXPECT_EQ(ed.LinkTarget(), "tel:123");
  // Removing the link from its text leaves a caption without a link.
  Select(0, 2);
  ed.RemoveEffect(CA_LINK);
  EXPECT_FALSE(ed.HasLinkElement());
  EXPECT_EQ(Marks(ed.Caption(), CA_LINK), "......");
}

TEST_F(EditorRules, DeletingTheTextOfAnEffectTakesItsElementAway) {
  Type("abcd");
  CBlinkElement proto;
  char params[16];
  proto.GetParams(params, 16);
  Select(1, 3);
  ed.SetEffect(CA_BLINK, params, 16);
  EXPECT_EQ(Chain(ed.Caption()), "a[B]bcd");
  Select(1, 3);
  // The element is left standing before d, which does not blink, so it has nothing to open and
  // goes too.
  ed.Delete();
  EXPECT_EQ(Chain(ed.Caption()), "ad");
  EXPECT_EQ(ed.Caret().column, 1);
  // Deleting the first character under an effect keeps the element for the rest.
  Type("xy");
  Select(1, 3);
  ed.SetEffect(CA_BLINK, params, 16);
  ed.Move(CaretMove::Home, false);
  ed.Move(CaretMove::Right, false);
  // Removes x from "a[B]xyd". The next character y still blinks, so the element stays for it.
  ed.Delete();
  EXPECT_EQ(Chain(ed.Caption()), "a[B]yd");
}

TEST_F(EditorRules, WaitGoesInFrontOfEachCharacterAndTypingKeepsItOnTheFirst) {
  Type("abc");
  ed.Move(CaretMove::Home, false);
  ed.Move(CaretMove::Right, false);
  // The wait parameter is passed as the four bytes of an int.
  int ms = 500;
  ed.SetEffect(CA_WAIT, &ms, 4);
  EXPECT_EQ(Chain(ed.Caption()), "a[W]bc");
  EXPECT_EQ(Marks(ed.Caption(), CA_WAIT), ".*.");
  int got = 0;
  // The return value is the number of bytes written, here the whole int.
  EXPECT_EQ(ed.GetEffectParams(CA_WAIT, &got, 4), 4);
  EXPECT_EQ(got, 500);
  // A second wait on the same character reuses its element.
  ms = 700;
  ed.SetEffect(CA_WAIT, &ms, 4);
  EXPECT_EQ(Chain(ed.Caption()), "a[W]bc");
  ed.GetEffectParams(CA_WAIT, &got, 4);
  EXPECT_EQ(got, 700);
  // With no selection, a wait is the one effect taken off the character at the caret: both its
  // element and its mark go.
  ed.RemoveEffect(CA_WAIT);
  EXPECT_EQ(Chain(ed.Caption()), "abc");
  EXPECT_EQ(Marks(ed.Caption(), CA_WAIT), "...");
}

TEST_F(EditorRules, ColoursAndAttributesOnTheSelection) {
  Type("abcd");
  Select(0, 2);
  ed.SetEffect(CA_LINK, "http://x", 9);
  Select(0, 3);
  std::uint32_t mixed = 0;
  EXPECT_EQ(ed.GetSelectionAttributes(&mixed) & CA_LINK, CA_LINK);
  // Of a, b and c only the first two are linked, so the bit is reported as present and as mixed.
  EXPECT_EQ(mixed & CA_LINK, CA_LINK);
  ed.SetColour(0x0000FF);
  EXPECT_EQ(ed.GetSelectionColour(), 0x0000FF);
  const CCaptionElement* a = ed.FirstSelectedCharacter();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->flags & CA_LINKCOLOR);  // coloured link text keeps its colour
  // The c took the colour as well, but it is not link text and so gets no mark.
  EXPECT_FALSE(a->next->next->flags & CA_LINKCOLOR);
  Select(2, 4);
  EXPECT_EQ(ed.GetSelectionColour(), kNoColour);  // 'c' red, 'd' not
  ed.ApplyAttributes(CA_UNDERLINE, CA_UNDERLINE);
  // Both selected characters have the underline now, so it is present without being mixed.
  EXPECT_EQ(ed.GetSelectionAttributes(&mixed) & CA_UNDERLINE, CA_UNDERLINE);
  EXPECT_EQ(mixed & CA_UNDERLINE, 0u);
  // Without a selection the colour is for typed text.
  ed.ClearSelection(false);
  ed.SetColour(0x00FF00);
  ed.Move(CaretMove::End, false);
  // Set once more because the move read the pending colour again from the last character.
  ed.SetColour(0x00FF00);
  ed.OnChar('e');
  EXPECT_EQ(ed.Caption().tail->colour, 0x00FF00);
}

TEST_F(EditorRules, NotificationCounts) {
  // The steps run in order on one editor, and each starts from the text, caret and selection the
  // one before it left.
  struct Step {
    const char* name;
    std::function<void(EditorRules&)> run;
    int changes, selChanges;
  };
  // A moved caret posts one selection notice. A changed or dropped range adds a second, so the
  // shifted move and the move that clears it count two each.
  const Step steps[] = {
      {"type", [](EditorRules& f) { f.Type("ab"); }, 2, 0},
      {"lead byte alone", [](EditorRules& f) { f.ed.OnChar(0x82); }, 0, 0},
      {"its trail byte", [](EditorRules& f) { f.ed.OnChar(0xA0); }, 1, 0},
      {"move", [](EditorRules& f) { f.ed.Move(CaretMove::Left, false); }, 0, 1},
      {"shift move", [](EditorRules& f) { f.ed.Move(CaretMove::Left, true); }, 0, 2},
      {"move clears the selection", [](EditorRules& f) { f.ed.Move(CaretMove::Home, false); }, 0, 2},
      {"delete", [](EditorRules& f) { f.ed.Delete(); }, 1, 1},
      {"delete at the end",
       [](EditorRules& f) {
         f.ed.Move(CaretMove::End, false);
         // Leaves out the notice of the move to the end, so that only the deletion is measured.
         f.Reset();
         f.ed.Delete();
       },
       0, 0},
      {"select all", [](EditorRules& f) { f.ed.SelectAll(); }, 0, 1},
      {"attributes", [](EditorRules& f) { f.ed.ApplyAttributes(CA_REVERSE, CA_REVERSE); }, 1, 0},
      {"same attributes again", [](EditorRules& f) { f.ed.ApplyAttributes(CA_REVERSE, CA_REVERSE); }, 0, 0},
      {"link over the selection", [](EditorRules& f) { f.ed.SetEffect(CA_LINK, "tel:1", 6); }, 1, 0},
      {"its target again", [](EditorRules& f) { f.ed.SetEffect(CA_LINK, "tel:2", 6); }, 1, 0},
      {"link taken off", [](EditorRules& f) { f.ed.RemoveEffect(CA_LINK); }, 1, 0},
  };
  for (const Step& s : steps) {
    // Cleared before each step, so the expected numbers are for that step alone.
    Reset();
    s.run(*this);
    EXPECT_EQ(changes, s.changes) << s.name;
    EXPECT_EQ(selChanges, s.selChanges) << s.name;
  }
}

TEST_F(EditorRules, ClicksAndDragsSelectOnTheGrid) {
  Type("abcdef");
  // Cells are 9 pixels wide from x = 4, rows 22 pixels high from y = 4.
  ed.Click(4 + 9 * 1, 10, false);
  ed.EndClick();
  EXPECT_EQ(ed.Caret().column, 1);
  EXPECT_TRUE(ed.DragTo(4 + 9 * 4, 10));
  // One pixel further is still column 4, so the drag reports no change.
  EXPECT_FALSE(ed.DragTo(4 + 9 * 4 + 1, 10));
  ed.EndClick();
  // The anchor stayed at column 1 from the first click, and the range ends before column 4.
  EXPECT_EQ(ed.SelectedText(), "bcd");
  // An extending click keeps the anchor at column 1 and moves only the other end.
  ed.Click(4 + 9 * 5, 10, true);
  EXPECT_EQ(ed.SelectedText(), "bcde");
  Reset();
  ed.Click(4, 10, false);
  ed.EndClick();
  EXPECT_FALSE(ed.HasSelection());
  // The click both dropped the selection and moved the caret, yet the release posts a single
  // notice.
  EXPECT_EQ(selChanges, 1);
}

TEST_F(EditorRules, LoadingACaptionDropsItsSelectionAndReadsTheCaret) {
  Type("ab");
  ed.SelectAll();
  // Taken while everything is selected, so the loading editor has marks to drop.
  CCaptionText copy = ed.Caption();
  CaptionEditor other;
  other.SetCellSize(8, 16);
  other.SetGrid(20, 2);
  other.SetCaption(copy);
  EXPECT_FALSE(other.HasSelection());
  EXPECT_EQ(other.SelectedText(), "");
  EXPECT_EQ(other.Caret().column, 0);
  // The grid and cell size come from the editor that loads the caption.
  EXPECT_EQ(other.Caption().columns, 20);
  EXPECT_EQ(other.Caption().charWidth, 8);
}

}  // namespace
}  // namespace scriblet
