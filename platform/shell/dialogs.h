#pragma once
// The native dialogs behind the dialog plug-in, replaceable so tests need no user.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  bool directory = false;  // open only
  bool multiple = false;   // open only
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> default_path;
};

struct MessageButton {
  std::string label;  // shown
  std::string reply;  // answered when chosen
};

struct MessageDialogOptions {
  std::string title;
  std::string message;
  std::string kind;  // "info", "warning", "error"
  std::vector<MessageButton> buttons;
  // Answered when the dialog is dismissed without a button.
  std::string dismiss_reply;
};

// Called on the main thread; every `done` runs later, on the main thread, exactly once.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Empty when cancelled.
  virtual void open(GtkWindow* parent, const FileDialogOptions& options,
                    std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void save(GtkWindow* parent, const FileDialogOptions& options,
                    std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void message(GtkWindow* parent, const MessageDialogOptions& options,
                       std::function<void(std::string)> done) = 0;
};

std::shared_ptr<Dialogs> gtk_dialogs();

// A new (floating) GTK filter named as `filter` that takes the names ending in "." and one of
// its extensions, in any letter case: "Report.PDF" is as much a PDF as "report.pdf".
GtkFileFilter* make_file_filter(const FileFilter& filter);

}  // namespace platform::shell
