#pragma once
// Turns LaTeX formulas into PNG images by way of the renderer window: its page typesets each
// formula and answers with the picture. The service sends the requests, matches the answers
// by request id, reports the batch's progress to every window and closes the window after.
//
// Every call blocks its thread (readiness waits up to 10 s, a formula up to 60 s), so none may
// run on the shell's main thread.

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json.h"

namespace tomeweave::services::formula_renderer_service {

inline constexpr std::string_view kRendererLabel = "formula-renderer";

// The renderer window as the shell builds it.
struct RendererWindow {
  std::string_view label = kRendererLabel;
  std::string_view page = "formula-renderer.html";
  std::string_view title = "Formula Renderer";
  int width = 420;  // inner size, logical pixels
  int height = 260;
  bool resizable = false;
  bool minimizable = false;
  bool maximizable = false;
  bool closable = false;
  bool decorations = true;
  bool always_on_top = true;
  bool center = true;
  bool visible = true;
  bool focused = true;
};

struct PixelSize {
  int width = 0;
  int height = 0;
};

// What the service needs of the running shell. The program's comes from the web-view shell;
// tests play the page with their own.
class RendererHost {
 public:
  using ListenerId = std::uint64_t;
  using Handler = std::function<void(const platform::json::Value& payload)>;
  using Status = tl::expected<void, std::string>;

  virtual ~RendererHost() = default;

  virtual Status emit_all(std::string_view event, const platform::json::Value& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event,
                         const platform::json::Value& payload) = 0;
  // Only events that the page of the window `label` emitted reach these listeners.
  virtual ListenerId listen_from(std::string_view label, std::string_view event,
                                 Handler handler) = 0;
  virtual ListenerId once_from(std::string_view label, std::string_view event, Handler handler) = 0;
  // `window_remains` is true when only the page's web process ended and its window still
  // stands, false when the window itself is gone.
  virtual ListenerId on_page_gone(
      std::function<void(const std::string& label, bool window_remains)> handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Status create_window(const RendererWindow& window) = 0;
  // Physical pixels; nothing when the shell cannot tell.
  virtual std::optional<PixelSize> monitor_size(std::string_view label) = 0;
  virtual std::optional<PixelSize> outer_size(std::string_view label) = 0;
  // Whether the window system lets programs place their windows (not on Wayland).
  virtual bool can_place_windows() = 0;
  virtual Status move_window(std::string_view label, int x, int y) = 0;
  virtual Status close_window(std::string_view label) = 0;
};

// The payload of `formula-rendered`.
struct FormulaRenderResult {
  std::string request_id;
  bool success = false;
  std::optional<std::string> base64;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> error;
};

constexpr auto json_record(platform::json::Tag<FormulaRenderResult>) {
  using platform::json::field;
  using R = FormulaRenderResult;
  return platform::json::record<R>("FormulaRenderResult", field("request_id", &R::request_id),
                                   field("success", &R::success), field("base64", &R::base64),
                                   field("width", &R::width), field("height", &R::height),
                                   field("error", &R::error));
}

struct RenderedImage {
  std::string base64;  // PNG, standard Base64 without a data-URL prefix
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One entry per formula: the image or the error text.
using FormulaOutcome = std::variant<RenderedImage, std::string>;

struct Formula {
  std::string latex;
  bool is_block = false;
};

// Longer LaTeX is not sent to the page: it stays text, as a formula that fails to render does.
// A formula that OCR read off one page is a few thousand bytes at the most; at a hundred
// thousand the page took its whole minute and gigabytes of memory.
inline constexpr std::size_t kMaxFormulaBytes = 8192;

// The waits of the service; tests shorten them.
struct Timings {
  std::chrono::milliseconds ready_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds close_delay{2000};
  // A batch of n formulas ends after batch_time + n * batch_time_per_formula at the latest:
  // formulas that every take nearly their full time-out must not hold a conversion for hours.
  // What is not rendered by then stays text.
  std::chrono::milliseconds batch_time{60000};
  std::chrono::milliseconds batch_time_per_formula{1000};
};

// Where the window goes: centred across, 60 physical pixels below the middle.
std::pair<int, int> window_position(PixelSize monitor, PixelSize outer);

// "2.5s", "850ms", "12.5µs": the largest unit below which the duration is not, with every
// significant decimal.
std::string format_duration(std::chrono::nanoseconds duration);

class FormulaRendererService {
 public:
  explicit FormulaRendererService(std::shared_ptr<RendererHost> host, Timings timings = {});

  // One entry per formula, in input order; the batch as a whole never fails, and ends by its
  // deadline (see Timings). A limit below 1 counts as 1.
  std::vector<FormulaOutcome> render_formulas_with_limit(const std::vector<Formula>& formulas,
                                                         std::size_t limit);

  // Makes sure the window exists and, if it had to be built, that its page announced itself.
  [[nodiscard]] tl::expected<void, std::string> ensure_renderer_ready();

  // One request and its answer; does not look at the window.
  FormulaOutcome render_formula_without_check(const std::string& latex, bool is_block);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tomeweave::services::formula_renderer_service
