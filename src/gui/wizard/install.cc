/*
 * Install wraps on_app so that the wizard is made with the App; AddPage registers a factory that
 * later builds the page over that wizard, so on_app must have run by then.
 */
#include "gui/wizard/install.h"

namespace velmora::gui {

void WizardFeature::Install(app::RunOptions& opts) {
  auto before = std::move(opts.on_app);
  opts.on_app = [self = shared_from_this(), before](app::App& a) {
    if (before) before(a);
    app::WizardLinks links = app::LinksFor(a);
    // Held weakly because the feature owns the wizard, which keeps these links: a shared pointer
    // would close a cycle.
    links.refresh_accounts = [weak = std::weak_ptr<WizardFeature>(self)] {
      if (auto s = weak.lock(); s && s->refresh_accounts) s->refresh_accounts();
    };
    self->app = &a;
    self->wizard = std::make_shared<app::Wizard>(std::move(links));
  };
}

void WizardFeature::AddPage(QtUi& ui) {
  ui.SetPage(app::kPageAdd, [self = shared_from_this()]() -> QWidget* {
    self->page = new AddDrivePage(self->wizard, [self] {
      if (self->app) self->app->Navigate(app::kPageAccounts);
    });
    self->wizard->SetView(self->page);
    return self->page;
  });
  ui.OnShowStep([self = shared_from_this()](int step) {
    if (self->wizard) self->wizard->ShowStep(step);
  });
}

}  // namespace velmora::gui
