/*
 * Checks that settings saved as text in the registry come back unchanged, and what a read gives
 * for values that are missing, of another type or in the other registry view. Tests write through
 * SaveSetting, or straight through the registry layer for data SaveSetting would not produce, and
 * read back with ReadSetting. The tests share the fixture's TempRoot member and count on starting
 * without the settings key.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include "common/names.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace quillet {
namespace {

namespace reg = platform::registry;

class SettingsTest : public ::testing::Test {
 protected:
  // Also called when the key is already there, as after SaveSetting, and must then leave its
  // values in place.
  reg::Key SettingsKey() { return reg::Key::Create(kSettingsKeyPath, kSettingsAccess); }
  testing::TempRoot root_;
};

TEST_F(SettingsTest, MissingKeyOrValueReadsEmpty) {
  EXPECT_EQ(ReadSetting(kValueScanner), "");
  EXPECT_FALSE(reg::Key::Exists(kSettingsKeyPath, reg::KEY_READ));  // reading never creates
  SettingsKey();
  EXPECT_EQ(ReadSetting(kValueScanner), "");
}

TEST_F(SettingsTest, SaveThenReadKeepsTextExactly) {
  for (const char* text :
       {"Office", "  blanks  ", "8001 ", "B\xC3\xBCro \xE2\x82\xAC", "a\"b\\c"}) {
    SaveSetting(kValueDescription, text);
    EXPECT_EQ(ReadSetting(kValueDescription), text);
  }
  // REG_SZ data: UTF-16 units and one terminating zero unit.
  SaveSetting(kValueWebPort, "8001");
  const auto v = SettingsKey().QueryValue(kValueWebPort);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, reg::REG_SZ);
  // Four characters and the terminator at two bytes each: 10 bytes.
  EXPECT_EQ(v->data.size(), (4u + 1u) * 2u);
}

TEST_F(SettingsTest, ValueTypesAsTheServiceReadsThem) {
  auto key = SettingsKey();
  key.SetValue(kValueDescription, reg::MakeString("%COMPUTERNAME% desk", reg::REG_EXPAND_SZ));
  EXPECT_EQ(ReadSetting(kValueDescription), "%COMPUTERNAME% desk");  // taken literally

  reg::Value embedded = reg::MakeString("before");
  // The last two bytes are the terminating zero unit, so inserting ahead of them keeps the data
  // properly ended.
  embedded.data.insert(embedded.data.end() - 2, {0, 0, 'x', 0});  // "before\0x\0"
  key.SetValue(kValueScanner, embedded);
  EXPECT_EQ(ReadSetting(kValueScanner), "before");  // up to the first zero unit

  key.SetValue(kValueWebPort, reg::MakeDword(8001));
  try {
    ReadSetting(kValueWebPort);
    FAIL() << "a REG_DWORD must not read as text";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'WebPort'");
  }

  // The same type that threw above; only the data is gone, so emptiness has to be tested before
  // the type.
  key.SetValue(kValueWebPort, reg::Value{reg::REG_DWORD, {}});
  EXPECT_EQ(ReadSetting(kValueWebPort), "");  // empty data of any type reads as empty
}

TEST_F(SettingsTest, ThirtyTwoBitViewIsSeparate) {
  // A value in the 32-bit view must neither show up in ReadSetting nor be overwritten by
  // SaveSetting.
  reg::Key::Create(kSettingsKeyPath, reg::KEY_ALL_ACCESS | reg::KEY_WOW64_32KEY)
      .SetValue(kValueScanner, reg::MakeString("Redirected"));
  EXPECT_EQ(ReadSetting(kValueScanner), "");
  EXPECT_TRUE(reg::Key::Exists("SOFTWARE\\WOW6432Node\\Veltrand\\QuilletServer", reg::KEY_READ));
  SaveSetting(kValueScanner, "Native");
  EXPECT_EQ(reg::StringData(reg::Key::Open(kSettingsKeyPath, reg::KEY_READ | reg::KEY_WOW64_32KEY)
                                .QueryValue(kValueScanner)
                                ->data),
            "Redirected");
}

}  // namespace
}  // namespace quillet
