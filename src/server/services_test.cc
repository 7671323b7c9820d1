// Tests of what Services publishes to the status documents while a
// configuration error is pending: each page's re-check replaces the result,
// and readers on other threads must each read one whole result (under ASan
// and TSan a read through a result already replaced fails the test).
#include "server/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil.h"
#include "drive/vdrive_fixture.h"

namespace orv {
namespace {

TEST(ServicesTest, StatusReadsHoldTheResultWhileReChecksReplaceIt) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  testutil::LogCapture log;
  testutil::VirtualDrive vd({"--writers", "1", "--readers", "4"});
  testutil::TempDir dir;
  for (const char* d : {"config", "home", "log", "spool"}) ASSERT_EQ(::mkdir(dir.file(d).c_str(), 0700), 0) << d;
  testutil::writeScript(dir.file("config/accounts"), "", 0600);
  // Found at the check's last step: every check detects the drives and
  // publishes new tables of them.
  testutil::writeScript(dir.file("config/config"),
                        "user=" + testutil::userName() + "\ngroup=" + testutil::groupName() + "\nhomeDir=" + dir.file("home") +
                            "\nlogDir=" + dir.file("log") + "\nspoolDir=" + dir.file("spool") +
                            "\ncdrecordPath=" + vd.tool("cdrecord") + "\ncdrdaoPath=" + vd.tool("cdrdao") +
                            "\ngrowisofsPath=" + vd.tool("growisofs") +
                            "\nDVDplusRW_formatPath=" + vd.tool("dvd+rw-format") +
                            "\nmkisofsPath=" + vd.tool("mkisofs") + "\nOrvprioPath=" + testutil::buildDir() + "/bin/Orvprio" + "\nrawDevicePrefix=" + vd.state() +
                            "/dev/scd\nverify=off\nMP3decoding=off\nsetuidTools=off\nmaxMBytesPerSession=0\n",
                        0600);
  ConfigHolder configs(std::make_shared<const Config>(dir.file("config/config")));
  Services services(configs, 0);
  services.recheckConfiguration();
  ASSERT_TRUE(services.configError());
  const std::string error = services.configError()->message();
  EXPECT_EQ(error, "maxMBytesPerSession 0 is too small: a session needs at least 1 MB");
  const std::vector<StatusSource::Drive> readers = services.readers();
  ASSERT_EQ(readers.size(), 4u);
  const std::string model = readers[0].label;
  EXPECT_NE(model.find("VR-CDROM52"), std::string::npos) << model;

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, wrong{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (!stop) {
        const std::vector<StatusSource::Drive> r = services.readers();
        const std::vector<StatusSource::Drive> w = services.writers();
        const std::optional<Exception> e = services.configError();
        if (r.size() != 4 || r[3].label != model || w.size() != 1 || !e || e->message() != error) ++wrong;
        ++reads;
      }
    });
  }
  // Checks until the readers have run beside a good number of them.
  for (int checks = 0; checks < 40 || (reads < 1000 && checks < 2000); ++checks) services.recheckConfiguration();
  stop = true;
  for (std::thread& t : load) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace orv
