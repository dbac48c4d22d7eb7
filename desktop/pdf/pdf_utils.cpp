#include "pdf/pdf_utils.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <exception>
#include <limits>
#include <string>

namespace tomeweave::pdf::pdf_utils {
namespace {

AppError reader_error(std::string_view text) {
  return AppError::processing("读取 PDF 失败: " + std::string(text));
}

}  // namespace

AppResult<std::uint32_t> get_pdf_page_count(const std::filesystem::path& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str(), "");
    QPDFObjectHandle count = pdf.getRoot().getKey("/Pages").getKey("/Count");
    if (!count.isInteger()) return tl::unexpected(reader_error("the page tree declares no count"));
    const long long value = count.getIntValue();
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
      return tl::unexpected(reader_error("the page tree declares an impossible count"));
    }
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception& e) {
    return tl::unexpected(reader_error(e.what()));
  }
}

}  // namespace tomeweave::pdf::pdf_utils
