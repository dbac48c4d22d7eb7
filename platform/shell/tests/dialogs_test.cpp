// What the file dialog's filters let through, asked of GTK itself: the same filter object is
// what the native dialog and a desktop portal receive.
#include "platform/shell/dialogs.h"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

bool takes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) != FALSE;
}

TEST(FileFilter, TakesItsExtensionsInAnyLetterCase) {
  GtkFileFilter* filter = g_object_ref_sink(make_file_filter({"Books", {"pdf", "tar.gz", "md5"}}));
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Books");
  const struct {
    const char* name;
    bool taken;
  } cases[] = {
      {"report.pdf", true},   {"Report.PDF", true},      {"scan.Pdf", true},   {"a.TAR.GZ", true},
      {"sums.MD5", true},     {"report.pdf.txt", false}, {"reportpdf", false}, {"report.pd", false},
      {"report.pdfx", false}, {"archive.tar_gz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(takes(filter, c.name), c.taken) << c.name;
  }
  g_object_unref(filter);
}

}  // namespace
}  // namespace platform::shell
