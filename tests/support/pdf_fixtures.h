#pragma once
// Small PDF files written on the spot, for tests of what the program reads of a document: the
// plain form with a cross-reference table, and the packed form, whose catalog and page tree sit
// in an object stream found through a cross-reference stream, each stream under any chain of the
// reader's filters. Padding is packed as it is made, so a test can write a file that unpacks to
// gigabytes without holding them.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tests::support::pdf {

// A well-formed PDF of `pages` empty pages, cross-reference table included.
inline std::string plain_pdf(std::uint32_t pages) {
  std::vector<std::string> objects;
  std::string kids;
  for (std::uint32_t i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  objects.emplace_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  for (std::uint32_t i = 0; i < pages; ++i) {
    objects.emplace_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

enum class Filter {
  Flate,
  Lzw,      // EarlyChange 1, the default
  LzwLate,  // EarlyChange 0
  RunLength,
};

// Bytes pushed through one encoder into the next.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void put(std::string_view bytes) = 0;
  virtual void finish() = 0;
};

class Collect final : public Sink {
 public:
  explicit Collect(std::string& out) : out_(out) {}
  void put(std::string_view bytes) override { out_.append(bytes); }
  void finish() override {}

 private:
  std::string& out_;
};

class Deflate final : public Sink {
 public:
  explicit Deflate(Sink& next) : next_(next) {
    if (deflateInit(&z_, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  }
  ~Deflate() override { deflateEnd(&z_); }
  void put(std::string_view bytes) override { run(bytes, Z_NO_FLUSH); }
  void finish() override {
    run({}, Z_FINISH);
    next_.finish();
  }

 private:
  void run(std::string_view bytes, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, 65536> out;
    int rc = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z_, flush);
      next_.put({out.data(), out.size() - z_.avail_out});
    } while (z_.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  Sink& next_;
  z_stream z_{};
};

// LZW with 9- to 12-bit codes, clearing the table before a code would need 13 bits.
class LzwEncode final : public Sink {
 public:
  LzwEncode(Sink& next, bool early_change) : next_(next), early_(early_change ? 1 : 0) {
    codes_.assign(4096 * 256, 0);
    code(256);
  }
  void put(std::string_view bytes) override {
    for (char ch : bytes) {
      const auto byte = static_cast<unsigned char>(ch);
      if (current_ < 0) {
        current_ = byte;
        continue;
      }
      const std::uint16_t known = codes_[static_cast<std::size_t>(current_) * 256 + byte];
      if (known != 0) {
        current_ = known;
        continue;
      }
      data(static_cast<unsigned>(current_));
      codes_[static_cast<std::size_t>(current_) * 256 + byte] =
          static_cast<std::uint16_t>(next_code_++);
      if (next_code_ == 4094) {
        code(256);
        std::fill(codes_.begin(), codes_.end(), 0);
        next_code_ = 258;
        data_codes_ = 0;
      }
      current_ = byte;
    }
  }
  void finish() override {
    if (current_ >= 0) data(static_cast<unsigned>(current_));
    code(257);
    if (held_ > 0) out_.push_back(static_cast<char>(bits_ << (8 - held_)));
    next_.put(out_);
    out_.clear();
    next_.finish();
  }

 private:
  void data(unsigned value) {
    code(value);
    ++data_codes_;
  }
  // At the width the decoder reads it: its table lags one code behind this one's.
  void code(unsigned value) {
    const unsigned known = std::min<unsigned>(4096, 258 + (data_codes_ > 0 ? data_codes_ - 1 : 0));
    unsigned width = 9;
    while (known + early_ >= (1u << width) && width < 12) ++width;
    bits_ = (bits_ << width) | value;
    held_ += width;
    while (held_ >= 8) {
      held_ -= 8;
      out_.push_back(static_cast<char>((bits_ >> held_) & 0xFF));
    }
    bits_ &= (1u << held_) - 1;
    if (out_.size() >= 65536) {
      next_.put(out_);
      out_.clear();
    }
  }
  Sink& next_;
  unsigned early_;
  std::vector<std::uint16_t> codes_;
  int current_ = -1;
  unsigned next_code_ = 258;
  unsigned data_codes_ = 0;
  std::uint32_t bits_ = 0;
  unsigned held_ = 0;
  std::string out_;
};

// Runs of up to 128 equal bytes as two bytes, everything else as literals.
class RunLengthEncode final : public Sink {
 public:
  explicit RunLengthEncode(Sink& next) : next_(next) {}
  void put(std::string_view bytes) override {
    for (char ch : bytes) {
      if (run_ > 0 && ch == byte_ && run_ < 128) {
        ++run_;
        continue;
      }
      flush_run();
      byte_ = ch;
      run_ = 1;
    }
    if (out_.size() >= 65536) {
      next_.put(out_);
      out_.clear();
    }
  }
  void finish() override {
    flush_run();
    out_.push_back(static_cast<char>(128));
    next_.put(out_);
    out_.clear();
    next_.finish();
  }

 private:
  void flush_run() {
    if (run_ == 1) {
      out_.push_back(0);
      out_.push_back(byte_);
    } else if (run_ > 1) {
      out_.push_back(static_cast<char>(257 - run_));
      out_.push_back(byte_);
    }
    run_ = 0;
  }
  Sink& next_;
  char byte_ = 0;
  int run_ = 0;
  std::string out_;
};

inline std::string filter_name(Filter filter) {
  switch (filter) {
    case Filter::Flate:
      return "/FlateDecode";
    case Filter::Lzw:
    case Filter::LzwLate:
      return "/LZWDecode";
    case Filter::RunLength:
      return "/RunLengthDecode";
  }
  return "";
}

// `text` and then `padding` spaces, encoded so that the filters undo it in their order.
inline std::string encode(std::string_view text, std::uint64_t padding,
                          const std::vector<Filter>& filters) {
  std::string out;
  std::vector<std::unique_ptr<Sink>> chain;
  chain.push_back(std::make_unique<Collect>(out));
  for (Filter filter : filters) {
    Sink& next = *chain.back();
    switch (filter) {
      case Filter::Flate:
        chain.push_back(std::make_unique<Deflate>(next));
        break;
      case Filter::Lzw:
      case Filter::LzwLate:
        chain.push_back(std::make_unique<LzwEncode>(next, filter == Filter::Lzw));
        break;
      case Filter::RunLength:
        chain.push_back(std::make_unique<RunLengthEncode>(next));
        break;
    }
  }
  Sink& head = *chain.back();
  head.put(text);
  const std::string spaces(1 << 20, ' ');
  for (std::uint64_t left = padding; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, spaces.size());
    head.put(std::string_view(spaces).substr(0, n));
    left -= n;
  }
  head.finish();
  return out;
}

inline std::string filter_entries(const std::vector<Filter>& filters) {
  if (filters.empty()) return "";
  std::string names, parms;
  for (Filter f : filters) {
    names += filter_name(f) + " ";
    parms += f == Filter::LzwLate ? "<< /EarlyChange 0 >> " : "null ";
  }
  return fmt::format(" /Filter [{}] /DecodeParms [{}]", names, parms);
}

// How the cross-reference rows are predicted: none (1), TIFF (2), or PNG (12) with every row of
// one type; `bits` per component, one component per sample.
struct Predictor {
  int predictor = 1;
  int png_type = 0;
  int bits = 8;
};

// Rows of 8 bytes, predicted.
inline std::string predict(const std::vector<std::array<unsigned char, 8>>& rows,
                           const Predictor& p) {
  std::string out;
  std::array<unsigned char, 8> above{};
  const std::size_t pixel = p.bits == 16 ? 2 : 1;
  for (const auto& row : rows) {
    if (p.predictor == 1) {
      out.append(reinterpret_cast<const char*>(row.data()), row.size());
    } else if (p.predictor == 2) {
      // Each sample less the one before it, modulo its width.
      const int samples = 64 / p.bits;
      const unsigned mask = (1u << p.bits) - 1;
      auto get = [&](const std::array<unsigned char, 8>& r, int i) {
        unsigned v = 0;
        for (int b = i * p.bits; b < (i + 1) * p.bits; ++b)
          v = (v << 1) | ((r[b / 8] >> (7 - b % 8)) & 1u);
        return v;
      };
      std::array<unsigned char, 8> diff{};
      for (int i = 0; i < samples; ++i) {
        const unsigned v = (get(row, i) - (i > 0 ? get(row, i - 1) : 0)) & mask;
        for (int k = 0; k < p.bits; ++k) {
          const int b = (i + 1) * p.bits - 1 - k;
          diff[b / 8] = static_cast<unsigned char>(diff[b / 8] | (((v >> k) & 1u) << (7 - b % 8)));
        }
      }
      out.append(reinterpret_cast<const char*>(diff.data()), diff.size());
    } else {
      out.push_back(static_cast<char>(p.png_type));
      for (std::size_t i = 0; i < row.size(); ++i) {
        const int a = i >= pixel ? row[i - pixel] : 0;
        const int b = above[i];
        const int c = i >= pixel ? above[i - pixel] : 0;
        int predicted = 0;
        switch (p.png_type) {
          case 1:
            predicted = a;
            break;
          case 2:
            predicted = b;
            break;
          case 3:
            predicted = (a + b) / 2;
            break;
          case 4: {
            const int pp = a + b - c;
            const int pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
            predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
            break;
          }
          default:
            break;
        }
        out.push_back(static_cast<char>((row[i] - predicted) & 0xFF));
      }
      above = row;
    }
  }
  return out;
}

struct Packing {
  std::uint32_t pages = 1;
  std::vector<Filter> objects;        // filters of the object stream
  std::uint64_t objects_padding = 0;  // spaces after its objects
  std::vector<Filter> xref;           // filters of the cross-reference stream
  std::uint64_t xref_padding = 0;     // spaces after its rows
  Predictor predictor;                // of the cross-reference rows (Flate alone then)
};

// Objects 1 (catalog) and 2 (page tree, `pages` counted, no kids) in object stream 3; the
// cross-reference stream 4, with rows of the widths [1 4 3], is the trailer.
inline std::string packed_pdf(const Packing& how) {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>\n";
  const std::string tree = fmt::format("<< /Type /Pages /Kids [] /Count {} >>\n", how.pages);
  const std::string header = fmt::format("1 0 2 {} ", catalog.size());
  const std::string objects = encode(header + catalog + tree, how.objects_padding, how.objects);

  std::string pdf = "%PDF-1.5\n";
  const std::size_t at3 = pdf.size();
  pdf += fmt::format("3 0 obj\n<< /Type /ObjStm /N 2 /First {} /Length {}{} >>\nstream\n",
                     header.size(), objects.size(), filter_entries(how.objects));
  pdf += objects;
  pdf += "\nendstream\nendobj\n";
  const std::size_t at4 = pdf.size();

  auto row = [](unsigned type, std::uint32_t field2, std::uint32_t field3) {
    return std::array<unsigned char, 8>{
        static_cast<unsigned char>(type),         static_cast<unsigned char>(field2 >> 24),
        static_cast<unsigned char>(field2 >> 16), static_cast<unsigned char>(field2 >> 8),
        static_cast<unsigned char>(field2),       static_cast<unsigned char>(field3 >> 16),
        static_cast<unsigned char>(field3 >> 8),  static_cast<unsigned char>(field3)};
  };
  const std::vector<std::array<unsigned char, 8>> rows = {
      row(0, 0, 0xFFFF), row(2, 3, 0), row(2, 3, 1), row(1, static_cast<std::uint32_t>(at3), 0),
      row(1, static_cast<std::uint32_t>(at4), 0)};
  std::string parms;
  std::vector<Filter> xref_filters = how.xref;
  const Predictor& p = how.predictor;
  if (p.predictor != 1) {
    xref_filters = {Filter::Flate};
    parms = fmt::format(" /DecodeParms << /Predictor {} /Columns {} /BitsPerComponent {} >>",
                        p.predictor, 64 / p.bits, p.bits);
  }
  const std::string xref = encode(predict(rows, p), how.xref_padding, xref_filters);
  const std::string filters = p.predictor != 1 ? std::string(" /Filter /FlateDecode") + parms
                                               : filter_entries(xref_filters);
  pdf += fmt::format(
      "4 0 obj\n<< /Type /XRef /Size 5 /W [1 4 3] /Root 1 0 R /Length {}{} >>\nstream\n",
      xref.size(), filters);
  pdf += xref;
  pdf += fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", at4);
  return pdf;
}

}  // namespace tests::support::pdf
