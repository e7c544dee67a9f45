/*
 * Leads the user through what drives need before they show as Locations. EnsureProviderReady gets
 * the extension enabled, then passes its continuation to EnsureContainerAccess, which probes the
 * shared folder and ends in FinishContainerAccess; without the provider the continuation runs at
 * once. PromptEnableLocation is a separate entry that asks for one drive's Location to be enabled
 * and leaves WatchLocation polling for it. Enabling, probing and watching run under app_.Go and
 * return through app_.Post to finish their dialogs. The flags and domains shared with the app are
 * guarded by app_.mu.
 */
#include "app/sessions/finder_setup.h"

#include <atomic>
#include <future>

#include "provider/shared_folder.h"

namespace velmora::app::sessions {

namespace {

// `next` made to run at most once, whichever copy runs it.
std::function<void()> Once(std::function<void()> next) {
  // Copies of a std::function copy what they capture, so the flag lives on the heap where all
  // copies see the same one.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, next = std::move(next)] {
    // exchange returns the old value, so of two racing callers just one sees false and runs
    // `next`. An empty `next` is skipped, which lets callers invoke the wrapper without checking.
    if (!done->exchange(true) && next) next();
  };
}

}  // namespace

std::string EnableNote(const std::string& label) {
  return "On this desktop, press " + std::string(kEnableHereButton) + " or run: " + EnableCommand(label);
}

std::string EnableFailure(const Error& err) {
  return "Could not enable it here: " + err.message() + ". Try again, or switch Settings to network volumes.";
}

Error ContainerError(const Error& err) {
  return Errorf(
      "Velmora was not allowed to use its shared folder, so drives "
      "cannot be shown as Locations: {}. Make sure the folder and those "
      "above it are yours and writable, or switch Settings to network volumes",
      err);
}

DialogContent ExtensionDialog() {
  DialogContent content;
  content.title = kExtensionTitle;
  content.body = kExtensionBody;
  // The action stays null here; EnsureProviderReady fills in button 0 before showing the dialog.
  content.buttons = {{kEnableButton, true, "confirm", nullptr}};
  content.status = true;
  content.dismiss = kLaterButton;
  return content;
}

// Has no button of its own: FinishContainerAccess closes it once the probe has answered.
DialogContent PermissionDialog() {
  DialogContent content;
  content.title = kPermissionTitle;
  content.body = kPermissionBody;
  return content;
}

DialogContent FinishDialog(const std::string& label) {
  DialogContent content;
  content.title = kFinishTitle;
  content.body = kFinishBody;
  content.note = EnableNote(label);
  // PromptEnableLocation attaches the actions by index, 0 for opening the file manager and 1 for
  // enabling, so this order must match it.
  content.buttons = {{kOpenInFinderButton, true, "folder", nullptr}, {kEnableHereButton, false, "", nullptr}};
  content.status = true;
  content.dismiss = kCloseButton;
  return content;
}

// The object must be owned by a shared_ptr, because its methods take weak and shared pointers to
// themselves for work that ends later.
FinderSetup::FinderSetup(App& app, std::shared_ptr<Locations> locations, std::function<bool()> use_provider,
                         std::shared_ptr<SetupDialogs> dialogs)
    : app_(app),
      locations_(std::move(locations)),
      use_provider_(std::move(use_provider)),
      dialogs_(std::move(dialogs)) {}

void FinderSetup::EnsureProviderReady(std::function<void()> next) {
  next = Once(std::move(next));
  if (!use_provider_()) {
    next();
    return;
  }
  provider::ExtensionState st = locations_->ExtensionEnabled(app_.ctx);
  // A state that cannot be read does not hold the user up: the dialog appears only when the
  // extension is known to be disabled.
  if (st.enabled || !st.known) {
    EnsureContainerAccess(next);
    return;
  }
  app_.ShowWindow();
  // The dialog holds its actions; they hold this weakly.
  std::weak_ptr<FinderSetup> weak = weak_from_this();
  DialogContent content = ExtensionDialog();
  content.buttons[0].pressed = [weak, next](const std::shared_ptr<SetupDialog>& d) {
    auto self = weak.lock();
    if (!self) return;
    // Keeps a second press from starting another attempt while this one runs; the error path below
    // turns the button on again.
    d->SetButtonEnabled(0, false);
    d->SetStatus(kEnabling);
    self->app_.Go("enable extension", [self, next, d] {
      Error err = self->locations_->EnableExtension(self->app_.ctx);
      // A successful request is not enough, as the extension must also read as enabled before
      // setup goes on.
      if (!err) err = self->WaitExtensionEnabled(kExtensionWait);
      self->app_.Post([self, next, d, err] {
        if (err) {
          d->SetButtonEnabled(0, true);
          d->SetStatus(EnableFailure(err));
          return;
        }
        // Closed meanwhile with "Later": the pending work was dropped.
        if (!d->Open()) return;
        d->Close();
        self->EnsureContainerAccess(next);
      });
    });
  };
  dialogs_->Show(content);
}

void FinderSetup::EnsureContainerAccess(std::function<void()> next) {
  next = Once(std::move(next));
  {
    std::lock_guard lk(app_.mu);
    if (app_.container_ok) {
      next();
      return;
    }
  }
  // The shared future lets the short wait here and the later worker read one and the same probe,
  // so the folder is not probed twice.
  auto result = std::make_shared<std::promise<Error>>();
  std::shared_future<Error> probe = result->get_future().share();
  app_.Go("shared folder probe",
          [self = shared_from_this(), result] { result->set_value(self->locations_->ContainerAccess()); });
  // A quick answer is handled without showing the permission dialog at all.
  if (probe.wait_for(probe_wait_) == std::future_status::ready) {
    FinishContainerAccess(probe.get(), nullptr, next);
    return;
  }
  app_.ShowWindow();
  std::shared_ptr<SetupDialog> d = dialogs_->Show(PermissionDialog());
  app_.Go("shared folder permission", [self = shared_from_this(), probe, d, next] {
    Error err = probe.get();
    self->app_.Post([self, err, d, next] { self->FinishContainerAccess(err, d, next); });
  });
}

// `dialog` is null when the probe answered within the short wait. On an error `next` is not run
// and container_ok stays false, so a later call probes again.
void FinderSetup::FinishContainerAccess(const Error& err, std::shared_ptr<SetupDialog> dialog,
                                        std::function<void()> next) {
  if (dialog) dialog->Close();
  if (err) {
    app_.ShowError(ContainerError(err));
    return;
  }
  {
    std::lock_guard lk(app_.mu);
    app_.container_ok = true;
  }
  if (next) next();
}

// Polls until the state reads enabled, the limit passes or the app's context ends. With a limit of
// zero the loop body never runs and the result is the error.
Error FinderSetup::WaitExtensionEnabled(Duration limit) {
  health::Time deadline = app_.clock->Now() + limit;
  while (app_.clock->Now() < deadline) {
    if (locations_->ExtensionEnabled(app_.ctx).enabled) return {};
    app_.clock->Sleep(app_.ctx, kExtensionPoll);
    if (app_.ctx.Done()) return app_.ctx.Err();
  }
  return Error::New("the extension still reads as disabled");
}

void FinderSetup::PromptEnableLocation(const config::Profile& p) {
  const std::string label = p.label;
  {
    std::lock_guard lk(app_.mu);
    // Recorded as disabled at first; WatchLocation replaces the entry with what it finds.
    app_.domains[label] = provider::Domain{provider::Slug(label), label, false};
    if (app_.enable_prompt) return;
    // Set under the same lock as the check above, so two callers cannot both open a dialog.
    app_.enable_prompt = true;
  }
  app_.ShowWindow();
  std::weak_ptr<FinderSetup> weak = weak_from_this();
  DialogContent content = FinishDialog(label);
  content.buttons[0].pressed = [weak, label](const std::shared_ptr<SetupDialog>& d) {
    auto self = weak.lock();
    if (!self) return;
    if (Error e = self->locations_->OpenInFinder(label)) d->SetStatus(e.message());
  };
  content.buttons[1].pressed = [weak, label](const std::shared_ptr<SetupDialog>& d) {
    auto self = weak.lock();
    if (!self) return;
    if (Error e = self->locations_->EnableLocation(self->app_.ctx, label)) d->SetStatus(e.message());
  };
  // However the dialog was closed, the flag is cleared so that another prompt can open.
  content.closed = [weak](bool) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->app_.mu);
    self->app_.enable_prompt = false;
  };
  std::shared_ptr<SetupDialog> d = dialogs_->Show(content);
  app_.Go("location watcher " + label, [self = shared_from_this(), p, d] { self->WatchLocation(p, d); });
}

void FinderSetup::WatchLocation(const config::Profile& p, const std::shared_ptr<SetupDialog>& d) {
  health::Time deadline = app_.clock->Now() + kLocationWatch;
  while (true) {
    if (!(app_.clock->Now() < deadline)) return;  // the dialog, if still open, stays
    // Sleeps before looking, so the first lookup comes one kLocationPoll after the prompt.
    app_.clock->Sleep(app_.ctx, kLocationPoll);
    if (app_.ctx.Done()) return;
    std::optional<provider::Domain> found = locations_->Find(app_.ctx, p.label);
    // A Location not found yet is no failure: the recorded domain stays as it was and polling goes
    // on.
    if (!found) continue;
    {
      std::lock_guard lk(app_.mu);
      app_.domains[p.label] = *found;
    }
    if (found->enabled) break;
  }
  // Reached only once the Location is enabled; a timeout or the app's end returns earlier and
  // leaves the dialog alone.
  app_.Post([&app = app_, d] {
    d->Close();
    app.RefreshDrives();
  });
}

}  // namespace velmora::app::sessions
