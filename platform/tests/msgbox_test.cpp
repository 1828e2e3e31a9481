#include "platform/msgbox.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageBox, HeadlessPrintsAndAnswersDefault) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vy::MessageBox(nullptr, "file \x93\xfa", "Kobalt", MB_OK | MB_ICONERROR), IDOK);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Kobalt: file \xe6\x97\xa5\n");
  EXPECT_EQ(vy::lastPrintedMessageBox(), "Kobalt: file \x93\xfa");
  EXPECT_EQ(vy::MessageBox(nullptr, "t", "c", MB_OKCANCEL), IDOK);
  EXPECT_EQ(vy::MessageBox(nullptr, "t", "c", MB_YESNO | MB_ICONQUESTION), IDYES);
  EXPECT_EQ(vy::MessageBox(nullptr, "t", "c", MB_YESNOCANCEL | MB_ICONQUESTION), IDYES);
}

TEST(MessageBox, PresenterReceivesBoxesUntilRemoved) {
  std::string seen;
  auto old = vy::setMessageBoxPresenter([&](HWND, const std::string& t, const std::string& c, unsigned f) {
    seen = c + "|" + t + "|" + std::to_string(f);
    return IDNO;
  });
  EXPECT_FALSE(old);
  EXPECT_EQ(vy::MessageBox(nullptr, "q", "c", MB_YESNO), IDNO);
  EXPECT_EQ(seen, "c|q|4");
  EXPECT_TRUE(vy::setMessageBoxPresenter(nullptr));
  testing::internal::CaptureStderr();
  EXPECT_EQ(vy::MessageBox(nullptr, "after", "c", MB_OK), IDOK);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vy::lastPrintedMessageBox(), "c: after");
}

}  // namespace
