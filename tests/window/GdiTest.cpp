// Brushes, fonts and their live count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wirekit/platform/window/Gdi.h"

namespace wirekit {
namespace {

// The tests compare this with a value taken at their start, so objects that were already alive do
// not matter.
DWORD Live() { return GetGuiResources(nullptr, GR_GDIOBJECTS); }

TEST(Gdi, EveryObjectIsCountedUntilItsOneRelease) {
  const DWORD start = Live();
  HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
  HFONT font = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, FF_SWISS, "Face");
  ASSERT_NE(brush, nullptr);
  ASSERT_NE(font, nullptr);
  // Brushes and fonts are released through the same DeleteObject, so their handles must differ for
  // it to tell them apart.
  EXPECT_NE(brush, font);
  EXPECT_EQ(Live(), start + 2);
  EXPECT_TRUE(DeleteObject(brush));
  EXPECT_FALSE(DeleteObject(brush));  // a second release finds nothing
  EXPECT_TRUE(DeleteObject(font));
  EXPECT_EQ(Live(), start);
  EXPECT_FALSE(DeleteObject(nullptr));
}

TEST(Gdi, ObjectsDescribeThemselves) {
  HBRUSH brush = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
  LOGBRUSH lb{};
  // A null buffer asks only for the size the description needs.
  EXPECT_EQ(GetObject(brush, 0, nullptr), static_cast<int>(sizeof(LOGBRUSH)));
  ASSERT_EQ(GetObject(brush, sizeof lb, &lb), static_cast<int>(sizeof lb));
  EXPECT_EQ(lb.lbStyle, BS_SOLID);
  // RGB puts red in the lowest byte, so 0x12, 0x34, 0x56 becomes 0x563412.
  EXPECT_EQ(lb.lbColor, 0x563412u);

  // The five leading numbers all differ, as do 5, 6 and 7, so fields stored in the wrong order
  // would fail the checks below.
  HFONT font = CreateFont(-13, 2, 3, 4, 700, 1, 1, 1, DEFAULT_CHARSET, 5, 6, 7, FF_SWISS, "Sans");
  LOGFONT lf{};
  // A brush-sized buffer cannot hold a font's description.
  EXPECT_EQ(GetObject(font, sizeof lb, &lf), 0);
  ASSERT_EQ(GetObject(font, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_EQ(lf.lfHeight, -13);
  EXPECT_EQ(lf.lfWidth, 2);
  EXPECT_EQ(lf.lfEscapement, 3);
  EXPECT_EQ(lf.lfOrientation, 4);
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_EQ(lf.lfItalic, 1);
  EXPECT_EQ(lf.lfUnderline, 1);
  EXPECT_EQ(lf.lfStrikeOut, 1);
  EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
  EXPECT_EQ(lf.lfOutPrecision, 5);
  EXPECT_EQ(lf.lfClipPrecision, 6);
  EXPECT_EQ(lf.lfQuality, 7);
  EXPECT_EQ(lf.lfPitchAndFamily, FF_SWISS);
  EXPECT_STREQ(lf.lfFaceName, "Sans");

  EXPECT_TRUE(DeleteObject(brush));
  EXPECT_TRUE(DeleteObject(font));
  // Once released, the handle describes nothing and the answer is 0 bytes.
  EXPECT_EQ(GetObject(font, sizeof lf, &lf), 0);
}

TEST(Gdi, FontEdgeValues) {
  const DWORD start = Live();
  // Weights run from 0 to 1000. These two calls try the values just outside, and a refused font
  // must not change the count.
  EXPECT_EQ(CreateFont(0, 0, 0, 0, 1001, 0, 0, 0, 0, 0, 0, 0, 0, "x"), nullptr);
  EXPECT_EQ(CreateFont(0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, "x"), nullptr);
  EXPECT_EQ(Live(), start);

  const std::string longName(100, 'a');
  HFONT cut = CreateFont(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, longName.c_str());
  HFONT unnamed = CreateFont(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  LOGFONT lf{};
  ASSERT_EQ(GetObject(cut, sizeof lf, &lf), static_cast<int>(sizeof lf));
  // A longer name is cut to leave room for the terminator in the LF_FACESIZE array.
  EXPECT_EQ(std::strlen(lf.lfFaceName), static_cast<std::size_t>(LF_FACESIZE - 1));
  // Reads into the same lf after the long name, so an empty face name here proves the old one was
  // overwritten.
  ASSERT_EQ(GetObject(unnamed, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_STREQ(lf.lfFaceName, "");
  DeleteObject(cut);
  DeleteObject(unnamed);
  EXPECT_EQ(Live(), start);
}

}  // namespace
}  // namespace wirekit
