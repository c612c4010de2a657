/*
 * Parses command lines against four registered text flags and checks values, leftover arguments,
 * error texts and the usage page. MakeFlags gives every parse a fresh set, because Parse records
 * values and the changed state inside the FlagSet.
 */
#include <gtest/gtest.h>

#include "config/flags.h"

namespace morvanta::config {
namespace {

FlagSet MakeFlags() {
  FlagSet f("morvanta");
  f.String("project", "default", "项目id");
  f.String("serviceId", "", "服务id");
  f.String("groupId", "", "组id");
  f.String("config", "./etc/", "配置文件");
  return f;
}

TEST(Flags, LongFormsWithBlankOrEquals) {
  FlagSet f = MakeFlags();
  // "--groupId=" sets an empty value and still counts as changed, which Get alone could not tell
  // from the empty default.
  ASSERT_FALSE(f.Parse({"--serviceId", "s1", "pos", "--config=/x/", "--groupId="}));
  EXPECT_EQ(f.Get("serviceId"), "s1");
  EXPECT_EQ(f.Get("config"), "/x/");
  EXPECT_EQ(f.Get("groupId"), "");
  EXPECT_TRUE(f.Changed("groupId"));
  EXPECT_FALSE(f.Changed("project"));
  EXPECT_EQ(f.Get("project"), "default");
  EXPECT_EQ(f.Args(), std::vector<std::string>{"pos"});
}

TEST(Flags, DoubleDashEndsFlags) {
  FlagSet f = MakeFlags();
  // After "--" even a registered flag name is an ordinary argument.
  ASSERT_FALSE(f.Parse({"--", "--serviceId", "x"}));
  EXPECT_FALSE(f.Changed("serviceId"));
  EXPECT_EQ(f.Args(), (std::vector<std::string>{"--serviceId", "x"}));
}

TEST(Flags, RejectedCommandLines) {
  // An unknown flag is reported without its value: "--nope=1" gives the same text as "--nope".
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-s", "x"}, "unknown shorthand flag: 's' in -s"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--serviceId"}, "flag needs an argument: --serviceId"},
  };
  for (const auto& c : cases) {
    FlagSet f = MakeFlags();
    Error err = f.Parse(c.args);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(Flags, HelpIsAskedFor) {
  for (auto arg : {"--help", "-h"}) {
    FlagSet f = MakeFlags();
    // Help is not registered in MakeFlags; asking for it comes back as the ErrHelp error,
    // recognised with SameAs.
    EXPECT_TRUE(f.Parse({arg}).SameAs(ErrHelp())) << arg;
  }
}

TEST(Flags, UsageAlignsHelpTexts) {
  FlagSet f = MakeFlags();
  // Flags are listed by name, not in the order of registration, and an empty default is left out.
  EXPECT_EQ(f.Usage(),
            "Usage of morvanta:\n"
            "      --config string      配置文件 (default \"./etc/\")\n"
            "      --groupId string     组id\n"
            "      --project string     项目id (default \"default\")\n"
            "      --serviceId string   服务id\n");
}

}  // namespace
}  // namespace morvanta::config
