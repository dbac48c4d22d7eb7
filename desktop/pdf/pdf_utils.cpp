#include "pdf/pdf_utils.h"

#include "pdf/qpdf.h"

#include <unistd.h>
#include <cstdio>

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "pdf/bounded_filters.h"
#include "platform/files/files.h"

namespace tomeweave::pdf::pdf_utils {
namespace {

using bounded_filters::ReadingLimits;

// The file as the reader sees it, with the deadline checked on every read, so that no part of
// a reading (a damaged file is scanned from end to end) outlasts it.
class TimedSource final : public InputSource {
 public:
  TimedSource(const std::string& name, FILE* file, ReadingLimits& limits)
      : inner_(name.c_str(), file, true), limits_(limits) {}

  qpdf_offset_t findAndSkipNextEOL() override {
    limits_.check_time();
    return inner_.findAndSkipNextEOL();
  }
  std::string const& getName() const override { return inner_.getName(); }
  qpdf_offset_t tell() override { return inner_.tell(); }
  void seek(qpdf_offset_t offset, int whence) override { inner_.seek(offset, whence); }
  void rewind() override { inner_.rewind(); }
  size_t read(char* into, size_t length) override {
    limits_.check_time();
    const size_t n = inner_.read(into, length);
    setLastOffset(inner_.getLastOffset());
    return n;
  }
  void unreadCh(char ch) override { inner_.unreadCh(ch); }

 private:
  FileInputSource inner_;
  ReadingLimits& limits_;
};

struct Failure {
  std::string text;
  bool password = false;
};

// Opens the document within the limits and hands it to `use`. When a limit stopped the reading,
// its reason is the answer, whatever the reader made of being interrupted.
std::optional<Failure> read_document(const std::filesystem::path& path, ReadingBudget budget,
                                     const std::function<void(QPDF&)>& use) {
  bounded_filters::install();
  const std::string name = platform::files::display(path);
  auto opened = platform::files::Reader::open(path);
  if (!opened) return Failure{fmt::format("open {}: {}", name, opened.error().message())};
  const int fd = opened->release();
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const std::error_code error(errno, std::generic_category());
    ::close(fd);
    return Failure{fmt::format("open {}: {}", name, error.message())};
  }
  ReadingLimits limits(budget.unpacked_bytes, budget.time);
  bounded_filters::ScopedLimits scoped(limits);
  std::optional<Failure> failure;
  try {
    auto source = std::make_shared<TimedSource>(name, file, limits);
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processInputSource(source, "");
    use(pdf);
  } catch (const QPDFExc& e) {
    failure = Failure{e.what(), e.getErrorCode() == qpdf_e_password};
  } catch (const std::exception& e) {
    failure = Failure{e.what()};
  }
  if (limits.exceeded()) return Failure{*limits.exceeded()};
  return failure;
}

AppError reader_error(std::string_view text) {
  return AppError::processing("读取 PDF 失败: " + std::string(text));
}

}  // namespace

AppResult<std::uint32_t> get_pdf_page_count(const std::filesystem::path& path,
                                            ReadingBudget budget) {
  std::optional<long long> declared;
  bool counted = false;
  auto failure = read_document(path, budget, [&](QPDF& pdf) {
    QPDFObjectHandle count = pdf.getRoot().getKey("/Pages").getKey("/Count");
    counted = count.isInteger();
    if (counted) declared = count.getIntValue();
  });
  if (failure) return tl::unexpected(reader_error(failure->text));
  if (!counted) return tl::unexpected(reader_error("the page tree declares no count"));
  if (*declared < 0 || *declared > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(reader_error("the page tree declares an impossible count"));
  }
  return static_cast<std::uint32_t>(*declared);
}

bool needs_password(const std::filesystem::path& path) {
  auto failure = read_document(path, {}, [](QPDF&) {});
  return failure && failure->password;
}

}  // namespace tomeweave::pdf::pdf_utils
