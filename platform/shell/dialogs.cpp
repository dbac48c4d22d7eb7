#include "platform/shell/dialogs.h"

#include "platform/handle/glib.h"
#include "platform/handle/gtk.h"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

class GtkDialogs final : public Dialogs {
 public:
  void open(GtkWindow* parent, const FileDialogOptions& options,
            std::function<void(std::vector<fs::path>)> done) override {
    GtkFileChooserNative* chooser = make_chooser(
        parent, options,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    run(chooser, [done = std::move(done)](GtkFileChooserNative* c, bool accepted) {
      std::vector<fs::path> chosen;
      if (accepted) {
        handle::GStringListPtr files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(c)));
        for (GSList* it = files.get(); it != nullptr; it = it->next) {
          chosen.emplace_back(static_cast<char*>(it->data));
        }
      }
      done(std::move(chosen));
    });
  }

  void save(GtkWindow* parent, const FileDialogOptions& options,
            std::function<void(std::optional<fs::path>)> done) override {
    GtkFileChooserNative* chooser = make_chooser(parent, options, GTK_FILE_CHOOSER_ACTION_SAVE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    run(chooser, [done = std::move(done)](GtkFileChooserNative* c, bool accepted) {
      std::optional<fs::path> chosen;
      if (accepted) {
        if (handle::GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(c))); name) {
          chosen = fs::path(name.get());
        }
      }
      done(std::move(chosen));
    });
  }

  void message(GtkWindow* parent, const MessageDialogOptions& options,
               std::function<void(std::string)> done) override {
    const GtkMessageType type = options.kind == "error"     ? GTK_MESSAGE_ERROR
                                : options.kind == "warning" ? GTK_MESSAGE_WARNING
                                                            : GTK_MESSAGE_INFO;
    handle::ToplevelPtr owned = handle::own_toplevel(gtk_message_dialog_new(
        parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", options.message.c_str()));
    GtkWidget* dialog = owned.get();
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    for (std::size_t i = 0; i < options.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.buttons[i].label.c_str(),
                            static_cast<gint>(i));
    if (!options.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    // The dialog's owner lives with its answer handler: answering lets go of both.
    struct State {
      handle::ToplevelPtr dialog;
      std::vector<MessageButton> buttons;
      std::string dismiss;
      std::function<void(std::string)> done;
    };
    auto* state =
        new State{std::move(owned), options.buttons, options.dismiss_reply, std::move(done)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
          auto* s = static_cast<State*>(data);
          const bool chosen =
              response >= 0 && static_cast<std::size_t>(response) < s->buttons.size();
          auto finish = std::move(s->done);
          const std::string answer =
              chosen ? s->buttons[static_cast<std::size_t>(response)].reply : s->dismiss;
          // Destroying the dialog frees `s` too (with the handler's closure), so nothing of it
          // is touched after this.
          handle::ToplevelPtr closing = std::move(s->dialog);
          closing.reset();
          if (finish) finish(answer);
        }),
        state, [](gpointer data, GClosure*) { delete static_cast<State*>(data); },
        G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  }

 private:
  using Finish = std::function<void(GtkFileChooserNative*, bool)>;

  static GtkFileChooserNative* make_chooser(GtkWindow* parent, const FileDialogOptions& options,
                                            GtkFileChooserAction action) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
    for (const auto& f : options.filters) {
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), make_file_filter(f));
    }
    if (options.default_path) {
      std::error_code ec;
      const auto& p = *options.default_path;
      if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.c_str());
      } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !fs::exists(p, ec)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.parent_path().c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), p.c_str());
      }
    }
    return chooser;
  }

  static void run(GtkFileChooserNative* chooser, Finish finish) {
    auto* state = new Finish(std::move(finish));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          // The chooser's one reference, made with it; it goes when the answer has been handled.
          handle::GObjectPtr<GtkNativeDialog> self(d);
          auto* f = static_cast<Finish*>(data);
          Finish call = std::move(*f);
          call(GTK_FILE_CHOOSER_NATIVE(d), response == GTK_RESPONSE_ACCEPT);
        }),
        state, [](gpointer data, GClosure*) { delete static_cast<Finish*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::shared_ptr<Dialogs> gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

GtkFileFilter* make_file_filter(const FileFilter& filter) {
  GtkFileFilter* made = gtk_file_filter_new();
  gtk_file_filter_set_name(made, filter.name.c_str());
  for (const auto& extension : filter.extensions) {
    // GTK 3 compares a pattern's letters as written, and a portal gets the pattern as it is;
    // each letter as a pair ("[pP]") is the form both take.
    std::string pattern = "*.";
    for (const char c : extension) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      if (lower == upper) {
        pattern += c;
      } else {
        pattern += {'[', lower, upper, ']'};
      }
    }
    gtk_file_filter_add_pattern(made, pattern.c_str());
  }
  return made;
}

}  // namespace platform::shell
