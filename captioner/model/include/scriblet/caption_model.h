// The caption model: one caption is a chain of character nodes and effect
// elements with its timing, layout and scroll settings.
//
// Text stays CP932 bytes: a character node holds one byte, or a lead byte and
// its trail byte.  Times inside the model are frames at 30 per second; the
// markup counts milliseconds from the caption's begin.  Colours are
// 0x00BBGGRR with -1 meaning "no colour of its own".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scriblet {

using Colour = std::int32_t;
constexpr Colour kNoColour = -1;

// Attribute bits of a character (and line break) node; element type codes
// reuse the same values.
constexpr std::uint32_t CA_UNDERLINE = 0x1;
constexpr std::uint32_t CA_REVERSE = 0x2;
constexpr std::uint32_t CA_WAIT = 0x4;
constexpr std::uint32_t CA_BLINK = 0x8;
constexpr std::uint32_t CA_WIPE = 0x10;
constexpr std::uint32_t CA_LINK = 0x20;
constexpr std::uint32_t CA_LINKCOLOR = 0x20000;
constexpr std::uint32_t CA_ALTCOLOR = 0x40000;  // on a font element: colour of link text
constexpr std::uint32_t CA_SELECTED = 0x80000000u;
constexpr std::uint32_t kTypeMask = 0xFFFF;

// One day in milliseconds: the bound of every effect time read from a file.
constexpr int kMaxEffectMs = 24 * 60 * 60 * 1000;
// Never more change times than this for one caption.
constexpr int kMaxChangeTimes = 10000;

// Windows-style MulDiv: a * b / c from a 64-bit product, rounded to nearest
// with halves away from zero; -1 when c is 0 or the result leaves 32 bits.
int MulDiv(int a, int b, int c);
// The same rounding on 64-bit values, without the range check (c != 0).
long long MulDiv64(long long a, long long b, long long c);
// Caption times are frames of 1/30 s; the markup counts milliseconds.
constexpr int kFramesPerSecond = 30;
inline int FramesToMs(int frames) { return MulDiv(frames, 1000, kFramesPerSecond); }
inline int MsToFrames(int ms) { return MulDiv(ms, kFramesPerSecond, 1000); }
// A colour as the markup writes it: "#rrggbb", lower case.
std::string HexColour(Colour c);
// Clamps an effect time to [0, one day].
int ClampEffectMs(long long ms);

class CCaptionText;

// A node of a caption's chain.  Plain characters and line breaks are
// instances of this class itself; effects are subclasses.
class CCaptionElement {
public:
  CCaptionElement() = default;
  // A character of one or two bytes, or a line break for b1 == 10, count 0.
  CCaptionElement(unsigned char b1, unsigned char b2, int count, std::uint32_t fl = 0, Colour c = kNoColour);
  virtual ~CCaptionElement() = default;
  CCaptionElement(const CCaptionElement&) = delete;
  CCaptionElement& operator=(const CCaptionElement&) = delete;

  // The element's opening markup; for a character node EmitMarkupChar.
  virtual void OpenMarkup(std::string& out) const;
  virtual void CloseMarkup(std::string& out) const;
  // A copy with the same fields and no neighbours.
  virtual CCaptionElement* Clone() const;
  // Parameter block size in bytes; filled only when buf is given and bufSize
  // holds the whole block.
  virtual int GetParams(void* buf, int bufSize) const;
  // Takes the block (size bytes); returns the block size it expects.
  virtual int SetParams(const void* buf, int size);
  // Change times the element adds, cursor and end in ms (see CCaptionText::ChangeTimes).
  virtual int ChangeTimes(long long& cursor, long long end, std::vector<long long>* out) const;
  // Applies the effect at relTime (ms from the cursor) with `remaining` ms
  // left; false when the text after this point must not show yet.
  virtual bool ApplyAt(int& relTime, int& remaining);
  virtual bool Equals(const CCaptionElement* other) const;
  // 1: next is a character still under this element; 0: a character ends it;
  // -1: neutral (line break, element of another kind); -2: element of the same kind.
  virtual int Continues(const CCaptionElement* next) const;

  bool IsChar() const { return byteCount == 1 || byteCount == 2; }
  bool IsLineBreak() const { return byteCount == 0 && character[0] == 10; }
  bool IsElement() const { return byteCount == 0 && character[0] == 0; }
  std::uint32_t Type() const { return flags & kTypeMask; }

  unsigned char character[2] = {0, 0};
  int byteCount = 0;
  std::uint32_t flags = 0;
  Colour colour = kNoColour;
  int span = 0;
  CCaptionElement* prev = nullptr;
  CCaptionElement* next = nullptr;

protected:
  // Continues for an effect whose characters carry `bit`.
  int ContinuesByBit(const CCaptionElement* next, std::uint32_t bit) const;
  void CopyBase(CCaptionElement& to) const;
};

// The markup of one character node (text escaping of the markup).
void EmitMarkupChar(const CCaptionElement& node, std::string& out);

class CWaitElement : public CCaptionElement {
public:
  explicit CWaitElement(int durationMs = 0);
  void OpenMarkup(std::string& out) const override;
  void CloseMarkup(std::string& out) const override;
  CCaptionElement* Clone() const override;
  int GetParams(void* buf, int bufSize) const override;
  int SetParams(const void* buf, int size) override;
  int ChangeTimes(long long& cursor, long long end, std::vector<long long>* out) const override;
  bool ApplyAt(int& relTime, int& remaining) override;
  bool Equals(const CCaptionElement* other) const override;
  int Continues(const CCaptionElement* next) const override;
  int duration = 0;
};

class CBlinkElement : public CCaptionElement {
public:
  CBlinkElement();
  void OpenMarkup(std::string& out) const override;
  void CloseMarkup(std::string& out) const override;
  CCaptionElement* Clone() const override;
  // 16 bytes: rBegin, rEnd, displayDur, hideDur (bit 31 set when hidden first).
  int GetParams(void* buf, int bufSize) const override;
  int SetParams(const void* buf, int size) override;
  int ChangeTimes(long long& cursor, long long end, std::vector<long long>* out) const override;
  bool ApplyAt(int& relTime, int& remaining) override;
  bool Equals(const CCaptionElement* other) const override;
  int Continues(const CCaptionElement* next) const override;
  int rBegin = 0;
  int rEnd = -1;
  int displayDur = 1000;
  int hideDur = 1000;
  bool initiallyShown = true;
};

class CWipeElement : public CCaptionElement {
public:
  explicit CWipeElement(Colour c = kNoColour);
  void OpenMarkup(std::string& out) const override;
  void CloseMarkup(std::string& out) const override;
  CCaptionElement* Clone() const override;
  // 12 bytes: colour, rBegin, rEnd.
  int GetParams(void* buf, int bufSize) const override;
  int SetParams(const void* buf, int size) override;
  int ChangeTimes(long long& cursor, long long end, std::vector<long long>* out) const override;
  bool ApplyAt(int& relTime, int& remaining) override;
  bool Equals(const CCaptionElement* other) const override;
  int Continues(const CCaptionElement* next) const override;
  // Bytes of the characters the wipe covers.
  int CoveredBytes() const;
  int rBegin = 0;
  int rEnd = -1;
};

class CFontElement : public CCaptionElement {
public:
  // modifier: 0, CA_LINKCOLOR or CA_ALTCOLOR.
  explicit CFontElement(Colour c = kNoColour, std::uint32_t modifier = 0);
  void OpenMarkup(std::string& out) const override;
  void CloseMarkup(std::string& out) const override;
  CCaptionElement* Clone() const override;
  int GetParams(void* buf, int bufSize) const override;
  int SetParams(const void* buf, int size) override;
  bool Equals(const CCaptionElement* other) const override;
  int Continues(const CCaptionElement* next) const override;
};

class CUnderlineElement : public CCaptionElement {
public:
  CUnderlineElement();
  void OpenMarkup(std::string& out) const override;
  void CloseMarkup(std::string& out) const override;
  CCaptionElement* Clone() const override;
  int GetParams(void* buf, int bufSize) const override;
  int SetParams(const void* buf, int size) override;
  bool Equals(const CCaptionElement* other) const override;
  int Continues(const CCaptionElement* next) const override;
};

class CReverseElement : public CCaptionElement {
public:
  CReverseElement();
  void OpenMarkup(std::string& out) const override;
  void CloseMarkup(std::string& out) const override;
  CCaptionElement* Clone() const override;
  int GetParams(void* buf, int bufSize) const override;
  int SetParams(const void* buf, int size) override;
  bool Equals(const CCaptionElement* other) const override;
  int Continues(const CCaptionElement* next) const override;
};

class CLinkElement : public CCaptionElement {
public:
  explicit CLinkElement(std::string target = {});
  void OpenMarkup(std::string& out) const override;
  void CloseMarkup(std::string& out) const override;
  CCaptionElement* Clone() const override;
  // The href with its NUL: length + 1 bytes.
  int GetParams(void* buf, int bufSize) const override;
  // Takes a NUL-terminated text of at most size bytes.
  int SetParams(const void* buf, int size) override;
  bool Equals(const CCaptionElement* other) const override;
  int Continues(const CCaptionElement* next) const override;
  const std::string& Href() const { return *href; }
  void SetHref(std::string target) { href = std::make_shared<const std::string>(std::move(target)); }
  // Whether the target has a ':' followed (after any other characters) by
  // a letter or digit.
  bool HasValidTarget() const;
  std::shared_ptr<const std::string> href;
};

struct TextPosition {
  int column = 0;
  int row = 0;
};

struct Extent {
  int width = 0;
  int height = 0;
};

// One caption.  Owns every node of its chain and its two stills.
class CCaptionText {
public:
  CCaptionText() = default;
  CCaptionText(const CCaptionText& other);
  CCaptionText& operator=(const CCaptionText& other);
  ~CCaptionText();

  int SetMetrics(int charW, int charH, int cols, int rowCount);
  int Layout();
  Extent CellExtent(int cols, int rowCount) const;
  TextPosition Locate(int col, int row, CCaptionElement** out, bool clampRow) const;
  TextPosition HitTest(int x, int y, CCaptionElement** out) const;

  // Links a node in front of `before`, or at the end when before is null.
  void InsertBefore(CCaptionElement* node, CCaptionElement* before);
  void Append(CCaptionElement* node) { InsertBefore(node, nullptr); }
  void Unlink(CCaptionElement* node);
  void Remove(CCaptionElement* node);
  void RemoveAllNodes();
  bool HasText() const { return head != nullptr; }

  void NormalizeElements(std::uint32_t mask);
  void InsertAttributeElements(Colour defaultColour, bool documentForm);
  // The instants (ms, absolute) at which an expanded caption changes,
  // ascending without duplicates, the caption's begin first.
  std::vector<int> ChangeTimes() const;
  // Turns this copy into the still picture of the piece [fromMs, toMs).
  void MaterializeAt(int fromMs, int toMs);
  // Whether scrolling takes effect (a speed of 0 or less means no scroll).
  bool Scrolls() const { return scroll && scrollSpeed > 0; }

  int begin = 0;
  int end = 0;
  std::vector<unsigned char> beginStill;
  std::vector<unsigned char> endStill;
  int charWidth = 0;
  int charHeight = 0;
  int columns = 20;
  int rows = 2;
  int pixelWidth = 0;
  int pixelHeight = 0;
  bool wrap = false;
  CCaptionElement* head = nullptr;
  CCaptionElement* tail = nullptr;
  bool scroll = false;
  int scrollDelay = 0;
  int scrollSpeed = 0;
  int scrollDirection = 0;  // 0 left, 1 right, 2 up, 3 down

private:
  void CopyFrom(const CCaptionText& other);
  // Whether a node starts a new line after `lineLength` bytes (Layout's rule).
  bool StartsLine(const CCaptionElement* node, int lineLength) const;
};

// A sorted array of owned pointers with a virtual compare.
class CSortedPtrArray {
public:
  CSortedPtrArray() = default;
  virtual ~CSortedPtrArray();
  CSortedPtrArray(const CSortedPtrArray&) = delete;
  CSortedPtrArray& operator=(const CSortedPtrArray&) = delete;

  virtual int Compare(const void* item, const void* key, int mode) const = 0;
  int Search(const void* key, int mode) const;
  int Find(const void* key, int mode) const;
  bool InsertAt(int index, void* item);
  bool InsertSorted(void* item, int mode) { return InsertAt(Search(item, mode), item); }
  void Resort(int mode);
  bool Reserve(int n);
  void* GetAt(int index) const { return index >= 0 && index < count ? items[index] : nullptr; }
  int GetCount() const { return count; }

protected:
  virtual void DeleteItem(void* item) = 0;
  int count = 0;
  void** items = nullptr;
  int capacity = 0;
  bool ownsItems = true;
};

struct ColorCount {
  Colour colour;
  int count;
};

// {colour, count} records: mode 0 ascending by colour, other modes
// descending by count.
class CColorCountArray : public CSortedPtrArray {
public:
  ~CColorCountArray() override;
  int Compare(const void* item, const void* key, int mode) const override;
  // Counts one use of a colour.
  void Add(Colour c);
  // The most frequent colour, -1 when none was counted.
  Colour MostFrequent();

protected:
  void DeleteItem(void* item) override { delete static_cast<ColorCount*>(item); }
};

}  // namespace scriblet
