/*
 * Shows pictures in a window through a PictureSink behind DirectDraw-style calls and error codes.
 * TDirectDraw looks up the window's sink once, in its constructor, and init allocates a 32-bit
 * buffer. A draw copies a bottom-row-first picture into that buffer top row first and presents it;
 * update presents the same buffer again. Until init succeeds, draws fail with DDERR_SURFACELOST. A
 * recursive lock guards the object's state, and a separate one the window bindings.
 */
#include "corvane/direct_draw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "corvane/yuv_convert.h"

namespace vy {
namespace {
std::mutex& bindLock() {
  static std::mutex m;
  return m;
}
std::unordered_map<MessageTarget*, PictureSink*>& bindings() {
  // The map is never deleted, so lookups still find it while other static objects are being
  // destroyed.
  static auto* m = new std::unordered_map<MessageTarget*, PictureSink*>;
  return *m;
}
}  // namespace

// Binding a window again replaces its sink. The map keeps a bare pointer, so a sink must be
// unbound before it is destroyed.
void BindPictureSink(HWND window, PictureSink* sink) {
  std::lock_guard<std::mutex> g(bindLock());
  if (sink) {
    bindings()[window] = sink;
  } else {
    bindings().erase(window);
  }
}

// An explicit binding wins over the window's own type. Without one, the window object itself
// serves if it is also a PictureSink; otherwise the cast gives nullptr, which callers must test.
PictureSink* PictureSinkOf(HWND window) {
  if (!window) return nullptr;
  {
    std::lock_guard<std::mutex> g(bindLock());
    auto it = bindings().find(window);
    if (it != bindings().end()) return it->second;
  }
  return dynamic_cast<PictureSink*>(window);
}
}  // namespace vy

namespace {
struct Reason {
  uint32_t code;
  const char* text;
};
// clang-format off
const Reason kReasons[] = {
    {0x80004001, "Unsupported."}, {0x80004005, "Generic."},
    {0x800401F0, "Not Page Initialized."}, {0x8007000E, "Out of Memory."},
    {0x80070057, "Invalid Params."}, {0x88760005, "Already Initialized."},
    {0x8876000A, "Cannot Attach Surface."}, {0x88760014, "Cannot Detach Surface."},
    {0x88760028, "Currently not Available."}, {0x88760037, "Exception."},
    {0x8876005A, "Height Align."}, {0x8876005F, "Incompatible Primary."},
    {0x88760064, "Invalid Caps."}, {0x8876006E, "Invalid Clip List."},
    {0x88760078, "Invalid Mode."}, {0x88760082, "Invalid Object."},
    {0x88760091, "Invalid Pixel Format."}, {0x88760096, "Invalid Rectangle."},
    {0x887600A0, "Locked Surfaces."}, {0x887600AA, "No 3D Capability."},
    {0x887600B4, "No Alpha Channel Supported."}, {0x887600CD, "No Clip List."},
    {0x887600D2, "No Color Conversion Hardware."}, {0x887600D4, "No Cooperative Level Set."},
    {0x887600D7, "No Color Key."}, {0x887600DC, "No Color Key Hardware."},
    {0x887600DE, "No Direct Draw Support."}, {0x887600E1, "No Exclusive Mode."},
    {0x887600E6, "No Flip Hardware."}, {0x887600F0, "No GDI."},
    {0x887600FA, "No Mirror Hardware."}, {0x887600FF, "Not Found."},
    {0x88760104, "No Overlay Hardware."}, {0x88760118, "No Raster Operation Hardware."},
    {0x88760122, "No Rotation Hardware."}, {0x88760136, "No Stretch Hardware."},
    {0x8876013C, "Not 4 Bit Color."}, {0x8876013D, "Not 4 Bit Color Index."},
    {0x88760140, "Not 8 Bit Color."}, {0x8876014A, "No Texture Hardware."},
    {0x8876014F, "No V-Sync Hardware."}, {0x88760154, "No Z-Buffer Hardware."},
    {0x8876015E, "No Z-Overlay Hardware."}, {0x88760168, "Out of Caps."},
    {0x8876017C, "Out of Video Memory."}, {0x8876017E, "Overlay Cannot Clip."},
    {0x88760180, "Overlay Color Key Only One Active."}, {0x88760183, "Palette Busy."},
    {0x88760190, "Color Key not Set."}, {0x8876019A, "Surface Already Attached."},
    {0x887601A4, "Surface Already Dependent."}, {0x887601AE, "Surface Busy."},
    {0x887601B3, "Cannot Lock Surface."}, {0x887601B8, "Surface is Obscured."},
    {0x887601C2, "Surface is Lost."}, {0x887601CC, "Surface not Attached."},
    {0x887601D6, "Too Big Height."}, {0x887601E0, "Too Big Size."},
    {0x887601EA, "Too Big Width."}, {0x887601FE, "Unsupported Format."},
    {0x88760208, "Unsupported Mask."}, {0x88760219, "Vertical Blank in Progress."},
    {0x8876021C, "Was Still Drawing."}, {0x88760230, "X Align."},
    {0x88760231, "Invalid Direct Draw GUID."}, {0x88760232, "Direct Draw Already Created."},
    {0x88760233, "No Direct Draw Hardware."}, {0x88760234, "Primary Surface Already Exists."},
    {0x88760235, "No Emulation."}, {0x88760236, "Region Too Small."},
    {0x88760237, "Clipper is Using HWND."}, {0x88760238, "No Clipper Attached."},
    {0x88760239, "No HWND."}, {0x8876023A, "HWND Subclassed."},
    {0x8876023B, "HWND Already Set."}, {0x8876023C, "No Palette Attached."},
    {0x8876023D, "No Palette Hardware."}, {0x8876023E, "BLT Fast Cannot Clip."},
    {0x8876023F, "No BLT Hardware."}, {0x88760240, "No Drops Hardware."},
    {0x88760241, "Overlay not Visible."}, {0x88760242, "No Overlay Destination."},
    {0x88760243, "Invalid Position."}, {0x88760244, "Not Overlay Surface."},
    {0x88760245, "Exclusive Mode Already Set."}, {0x88760246, "Not Flippable."},
    {0x88760247, "Cannot Duplicate."}, {0x88760248, "Not Locked."},
    {0x88760249, "Cannot Create DC."}, {0x8876024A, "No DC."},
    {0x8876024B, "Wrong Mode."}, {0x8876024C, "Implicitly Created."},
    {0x8876024D, "Not Palettized."}, {0x8876024E, "Unsupported Mode."},
    {0x8876024F, "No MIPMAP Hardware."}, {0x88760250, "Invalid Surface Type."},
    {0x8876026C, "DC Already Created."}, {0x88760280, "Cannot Page Lock."},
    {0x88760294, "Cannot Page Unlock."}, {0x887602A8, "Not Page Locked."},
};
// clang-format on
}  // namespace

// Compares as unsigned because HRESULT is signed while the table stores codes with the high bit
// set. The result is a string literal, never null, and needs no freeing.
const char* DDErrorReason(HRESULT code) {
  for (const Reason& r : kReasons)
    if (r.code == static_cast<uint32_t>(code)) return r.text;
  return "Unknown Error.";
}

// Cuts dst to the desktop and trims src to match; dst is in screen pixels, mag times larger than
// those of src. With mag 2, a desktop starting at 0 and dst->left at -10, src->left moves right by
// 5 and dst->left becomes 0. Both rectangles are changed even when the result is false.
bool ClipOverlayRect(const RECT& desktop, int mag, RECT* dst, RECT* src) {
  if (mag < 1) mag = 1;
  if (dst->left < desktop.left) {
    src->left += (desktop.left - dst->left) / mag;
    dst->left = desktop.left;
  }
  if (dst->top < desktop.top) {
    src->top += (desktop.top - dst->top) / mag;
    dst->top = desktop.top;
  }
  if (dst->right > desktop.right) {
    src->right -= (dst->right - desktop.right) / mag;
    dst->right = desktop.right;
  }
  if (dst->bottom > desktop.bottom) {
    src->bottom -= (dst->bottom - desktop.bottom) / mag;
    dst->bottom = desktop.bottom;
  }
  // A dst wholly off the desktop ends with crossed or equal edges: 810 to 900 on a desktop ending
  // at 800 becomes 810 to 800, so nothing is left to show.
  return dst->right > dst->left && dst->bottom > dst->top && src->right > src->left && src->bottom > src->top;
}

TDirectDraw::TDirectDraw(HWND window) {
  // A sink bound to the window after this point is not seen by this object, and init will refuse.
  sink_ = vy::PictureSinkOf(window);
  if (!sink_) {
    setError("DirectDrawCreate", DDERR_NODIRECTDRAWHW);
    return;
  }
  // No overlay surfaces here: the overlay stays forbidden.
  overlay_ = 0;
}

TDirectDraw::~TDirectDraw() = default;

void TDirectDraw::setError(const char* step, HRESULT code) {
  lastError_ = code;
  // A zero code keeps the earlier text, so lastError_ tells whether errorText_ is current.
  if (code == 0) return;
  std::snprintf(errorText_, sizeof errorText_, "DirectDraw Error in %s. %s", step, DDErrorReason(code));
}

// State is reset before the checks, so a failed call also ends the use of an earlier surface.
// surface_ turns true only once a sink exists and the buffer is sized; the draws rely on that and
// do not test sink_ themselves.
int TDirectDraw::init(int width, int height) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  width_ = width;
  height_ = height;
  drawn_ = 0;
  mag_ = 0;
  format_ = 0;
  overlay_ = 0;
  surface_ = false;
  if (!sink_) {
    setError("Create MainBuffer Surface", DDERR_NODIRECTDRAWHW);
    return 0;
  }
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
    setError("Create MainBuffer Surface", DDERR_INVALIDPARAMS);
    return 0;
  }
  try {
    // The cast makes the product a size_t; the largest size allowed takes 4096 * 4096 * 4 =
    // 67108864 bytes.
    pixels_.assign(size_t(width) * height * 4, 0);
  } catch (const std::bad_alloc&) {
    setError("Create MainBuffer Surface", DDERR_OUTOFMEMORY);
    return 0;
  }
  surface_ = true;
  lastError_ = 0;
  return 1;
}

void TDirectDraw::close() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  surface_ = false;
  // clear alone would keep the capacity; shrink_to_fit asks for the memory to be given back.
  pixels_.clear();
  pixels_.shrink_to_fit();
}

RECT TDirectDraw::destination() const {
  // init leaves mag_ at 0, which counts as 1 here. A 352x288 picture at mag 2 gives 0, 0, 704,
  // 576.
  int mag = std::max(mag_, 1);
  RECT r;
  r.left = 0;
  r.top = 0;
  r.right = mag * width_;
  r.bottom = mag * height_;
  return r;
}

bool TDirectDraw::present() {
  // The buffer holds its top row first, hence false; TShowPicture passes true for its bottom-first
  // rows.
  return sink_->present(pixels_.data(), width_, height_, width_ * 4, false, destination());
}

int TDirectDraw::draw(uchar* picture, int mag) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  mag_ = std::max(mag, 1);
  if (!surface_ || !picture) {
    setError("Lock", DDERR_SURFACELOST);
    return 0;
  }
  const size_t row = size_t(width_) * 4;
  // Flips the picture: with height_ 240, buffer row 0 comes from picture row 239.
  for (int j = 0; j < height_; ++j) std::memcpy(pixels_.data() + row * j, picture + row * (height_ - 1 - j), row);
  if (!present()) {
    setError("Update Overlay", DDERR_SURFACELOST);
    return 0;
  }
  // drawn_ is still 0 on the first picture, so update returns at its first test and nothing is
  // presented twice.
  if (!drawn_) update();
  drawn_ = 1;
  lastError_ = 0;
  return 1;
}

// Shows the w by h part at (x, y), counted from the top left of the picture, in the top left
// corner of a cleared buffer. The destination keeps the full picture size.
int TDirectDraw::draw(uchar* picture, int x, int y, int w, int h, int mag) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  mag_ = std::max(mag, 1);
  if (!surface_ || !picture) {
    setError("Lock", DDERR_SURFACELOST);
    return 0;
  }
  // Keep the part inside the picture.
  x = std::clamp(x, 0, width_);
  // x and y are limited before w and h, whose room depends on them: with width_ 320, x 300 and w
  // 50, w becomes 20.
  y = std::clamp(y, 0, height_);
  w = std::clamp(w, 0, width_ - x);
  h = std::clamp(h, 0, height_ - y);
  const size_t row = size_t(width_) * 4;
  std::fill(pixels_.begin(), pixels_.end(), 0);
  for (int j = 0; j < h; ++j) {
    // Row y + j from the top is counted back from the end of the bottom-first picture: with
    // height_ 240 and y 10, the first row copied is 229.
    const uchar* src = picture + row * (height_ - 1 - (y + j)) + size_t(x) * 4;
    std::memcpy(pixels_.data() + row * j, src, size_t(w) * 4);
  }
  present();  // as the blit's answer, a refused present is not a failure here
  if (!drawn_) update();
  drawn_ = 1;
  lastError_ = 0;
  return 1;
}

// Converts into a temporary RGB32 picture and leaves the rest to draw, which takes lock_ a second
// time; that works only because the mutex is recursive.
int TDirectDraw::drawYUV420(uchar* y, uchar* u, uchar* v, int mag) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!surface_) {
    mag_ = std::max(mag, 1);
    setError("Lock", DDERR_SURFACELOST);
    return 0;
  }
  std::vector<uchar> tmp(size_t(width_) * height_ * 4, 0);
  YUV420toRGB(y, u, v, tmp.data(), width_, height_, 32);
  return draw(tmp.data(), mag);
}

int TDirectDraw::update() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Nothing has been drawn since init, so there is nothing to repeat, and that counts as success.
  if (!drawn_ && !overlay_) return 1;
  if (!surface_) return 0;
  present();
  return 1;
}

void TDirectDraw::SetOverLay(int on) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  (void)on;  // no overlay surfaces on this system
  overlay_ = 0;
}

int TDirectDraw::GetOverLay() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return overlay_;
}

int TDirectDraw::GetFormat() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return format_;
}

int TDirectDraw::GetBPP() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return bpp_;
}

// Takes effect at the next update; a later draw replaces the factor with its own.
void TDirectDraw::SetMag(int mag) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  mag_ = std::max(mag, 1);
}

void TDirectDraw::SetFullScr(int on) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  fullScreen_ = on;
}

HRESULT TDirectDraw::GetLastError() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return lastError_;
}

// The pointer refers to the object's own buffer, so it dies with the object and a later failure
// overwrites the text.
const char* TDirectDraw::GetLastErrorString() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return errorText_;
}

// Gives nullptr when the object cannot be allocated. A window without a sink still yields an
// object, with its error already set.
TDirectDraw* TDirectDrawCreate(HWND window) { return new (std::nothrow) TDirectDraw(window); }

void TDirectDrawDestroy(TDirectDraw* dd) { delete dd; }
