// Start-up: the plug-in check against a private registry, the registration
// script run once when a filter is missing, and the real registry.bat.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "brackwell_app.h"
#include "ids.h"
#include "test_env.h"
#include "ui/headless.h"

namespace brackwell_test {
namespace {

constexpr const char* kInitError =
    "Error of codecs initialization.\nPlease run registry.bat from application Instal Directory before launch "
    "aplication";

int Lines(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

struct StartupRun {
  bool returned;
  int exit_code;
  std::vector<vav::ui::HeadlessDriver::MessageBoxRecord> boxes;
  int dialogs;
  int script_runs;
};

StartupRun RunStartup(const std::string& script) {
  vav::ui::HeadlessDriver driver;
  int dialogs = 0;
  driver.modal_script = [&](HWND dlg) {
    ++dialogs;
    // The dialog that opens is the transcoding dialog, filled in.
    EXPECT_EQ(driver.Text(dlg, 0), "Brackwell");
    EXPECT_EQ(driver.SelectedText(dlg, 1022), "MPEG2 Transport");
  };
  brackwell::CBrackwellApp app;
  app.script_path = script;
  const BOOL returned = app.InitInstance();
  return {returned != FALSE, app.ExitInstance(), driver.message_boxes, dialogs, app.script_runs};
}

TEST(Startup, AllRegisteredOpensTheDialogWithoutTheScript) {
  PrivateRegistry reg;
  ASSERT_TRUE(reg.RegisterFakes());
  EXPECT_TRUE(brackwell::CheckFiltersRegistered());
  const fs::path marker = reg.dir() / "ran";
  const StartupRun run = RunStartup(reg.Script("echo x >> " + Quote(marker.string())));
  EXPECT_FALSE(run.returned);  // the application always ends after InitInstance
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.dialogs, 1);
  EXPECT_EQ(run.script_runs, 0);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(run.boxes.empty());
}

TEST(Startup, OneMissingFilterRunsTheScriptOnceThenOpensTheDialog) {
  // Each of the six, first and last included, is checked.
  for (const CLSID* missing : brackwell::kRequiredFilters) {
    SCOPED_TRACE(vav::com::GuidToString(*missing));
    PrivateRegistry reg;
    ASSERT_TRUE(reg.RegisterFakes());
    ASSERT_TRUE(reg.Forget(*missing));
    EXPECT_FALSE(brackwell::CheckFiltersRegistered());
    const fs::path marker = reg.dir() / "ran";
    // The script is a child process: it must see the program's registry root.
    const StartupRun run = RunStartup(reg.Script("echo x >> " + Quote(marker.string()) + "\nexec " + Quote(VAV_REGSVR) +
                                                 " " + Quote(VAV_FAKE_PLUGIN)));
    EXPECT_EQ(Lines(marker), 1);
    EXPECT_EQ(run.script_runs, 1);
    EXPECT_EQ(run.dialogs, 1);
    EXPECT_TRUE(run.boxes.empty());
  }
}

TEST(Startup, MissingFilterAndNoScriptShowsTheMessageOnceAndEnds) {
  struct Case {
    const char* name;
    std::string body;  // empty: no script at all
  };
  PrivateRegistry reg;
  ASSERT_TRUE(reg.RegisterFakes());
  ASSERT_TRUE(reg.Forget(brackwell::CLSID_KESTRUNEHOLLICREST));
  const Case cases[] = {{"no script", ""}, {"failing script", "exit 3"}, {"script that registers nothing", "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        c.body.empty() ? (reg.dir() / "absent.bat").string() : reg.Script(c.body, "registry.bat");
    const StartupRun run = RunStartup(script);
    EXPECT_EQ(run.dialogs, 0);
    EXPECT_EQ(run.script_runs, 1);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].text, kInitError);
    EXPECT_EQ(run.boxes[0].type & 0xF, MB_OK);
    EXPECT_NE(run.exit_code, 0);
  }
}

TEST(Startup, EmptyRegistryFailsAtTheFirstFilter) {
  PrivateRegistry reg;
  EXPECT_FALSE(brackwell::CheckFiltersRegistered());
}

// The shipped registry.bat registers every plug-in it finds with regsvr and
// reports the ones it cannot.
TEST(RegistryScript, RegistersTheSixModules) {
  PrivateRegistry reg;
  const fs::path plugins = reg.dir() / "plugins";
  fs::create_directories(plugins);
  const char* names[] = {"Stravenne", "Quorvale", "Fenwrathe", "Dunmarrow", "Corrowin", "Hollicrest"};
  for (const char* n : names) fs::copy_file(VAV_FAKE_PLUGIN, plugins / (std::string(n) + ".so"));
  setenv("VAV_PLUGIN_DIR", plugins.c_str(), 1);
  EXPECT_EQ(brackwell::RunScript(VAV_REGISTRY_BAT), 0);
  EXPECT_TRUE(brackwell::CheckFiltersRegistered());
  // Every module was registered: the last one's path is in the records.
  std::ifstream record(reg.root() / "classes" / (vav::com::GuidToString(brackwell::CLSID_KESTRUNEHOLLICREST) + ".reg"));
  const std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Hollicrest.so"), std::string::npos) << text;

  fs::remove(plugins / "Quorvale.so");
  EXPECT_NE(brackwell::RunScript(VAV_REGISTRY_BAT), 0);
  unsetenv("VAV_PLUGIN_DIR");
}

}  // namespace
}  // namespace brackwell_test
