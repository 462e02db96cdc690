// The extension package dialog's five commands. Package management exists
// only in builds made for UAT integration: elsewhere every command still
// decodes its inputs and then refuses, touching no file and sending nothing
// (the update after its login check).
#include "cloud/login.hpp"
#include "commands/families.hpp"
#include "package/extension_package.hpp"
#include "package/extension_package_profiles.hpp"
#include "shell/plugins/plugins.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::commands {

namespace {
constexpr std::string_view recommended_version_changed_text = "推荐版本已变更，请重新获取版本后再更新。";
constexpr std::string_view open_package_failed_text = "无法打开插件目录。";

// Used only in builds without package management (Clang sees it unused in the others).
[[maybe_unused]] Outcome refused() { return std::unexpected(std::string(app::package_management_only_text)); }

// Shared by the update and the info command, so both answer with the same serialised package
// information or with the package error unchanged.
Outcome info_reply(app::PackageResult<app::ExtensionPackageInfo> info) {
  if (!info) return std::unexpected(std::move(info).error());
  return app::serialize_extension_package_info(*info);
}
}  // namespace

asio::awaitable<Outcome> update_extension_package(AppRef app, State<ExtensionPackage> package,
                                                  State<BlockingGate> local, State<StateStore> store,
                                                  State<Cloud> cloud, Arg<model::Browser> browser,
                                                  Arg<std::string> version) {
  (void)browser;
  // The owner key is read before the version lookup suspends the command. The installation
  // therefore gets the key of the login that asked, even if the login changes during the lookup or
  // the wait for a slot.
  auto owner = cloud::login_owner_key(cloud.value);
  if (!owner) co_return std::unexpected(std::move(owner).error());
  // This is no template, so the code below is still compiled in builds that refuse here; it is
  // simply never reached. It must keep building in both kinds of build.
  if constexpr (!shopdesk::build::package_management) co_return refused();
  auto recommended = co_await app::recommended_package_version(app.app.runtime(), cloud.value);
  if (!recommended) co_return std::unexpected(std::move(recommended).error());
  // The caller's version must match the fresh recommendation character for character. If the page
  // showed 1.4.0 and the lookup now returns 1.5.0, nothing is installed and the user is asked to
  // fetch the version again.
  if (recommended->version != version.value) co_return std::unexpected(std::string(recommended_version_changed_text));
  // The recommendation is moved only now, because the comparison above still reads its version. Of
  // the store, only the path is captured.
  auto body = [package = package.value, cloud = cloud::clone_cloud_state(cloud.value), state = store.value.path,
               owner = std::move(*owner), recommended = std::move(*recommended)]() -> Outcome {
    return info_reply(app::install_recommended_package(package, cloud, state, owner, recommended));
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> extension_package_info(AppRef app, State<ExtensionPackage> package,
                                                State<BlockingGate> local) {
  if constexpr (!shopdesk::build::package_management) co_return refused();
  auto body = [package = package.value]() -> Outcome {
    // The lock is taken before anything touches the package folder and stays in scope until the
    // body returns, so recovery and the version read happen under one lock.
    auto lock = app::lock_extension_package(package);
    if (!lock) return std::unexpected(std::move(lock).error());
    // Recovery has to come before the read, so that the version reported is that of the recovered
    // folder. If it fails, its error is returned and no version is read.
    if (auto recovered = app::recover_extension_package(package.package_folder); !recovered)
      return std::unexpected(std::move(recovered).error());
    return info_reply(app::current_package_version(package.package_folder));
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> extension_package_profiles(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                                    State<ExtensionPackage> package) {
  if constexpr (!shopdesk::build::package_management) co_return refused();
  // The order differs from the update: the build check comes first here, so a build without
  // package management refuses without looking at the login.
  auto owner = cloud::login_owner_key(cloud.value);
  if (!owner) co_return std::unexpected(std::move(owner).error());
  auto body = [profiles = profiles.value, cloud = cloud::clone_cloud_state(cloud.value), owner = std::move(*owner),
               package = package.value]() -> Outcome {
    // The key was read before the wait for a slot, so it is passed to with_login_owner again and
    // the listing happens only in its callback. The callback needs the owner key alone and ignores
    // the session it is given.
    return cloud::with_login_owner(cloud, owner, [&](const cloud::LoginSession&) -> Outcome {
      auto listed = app::list_extension_package_profiles(profiles, owner, package);
      if (!listed) return std::unexpected(std::move(listed).error());
      return model::to_json(std::span<const model::ExtensionProfileStatus>(*listed));
    });
  };
  co_return co_await app::run_blocking(app.app.runtime(), profiles.value.gate, std::move(body));
}

asio::awaitable<Outcome> extension_package_latest_version(AppRef app, State<Cloud> cloud,
                                                          Arg<model::Browser> browser) {
  (void)browser;
  auto recommended = co_await app::recommended_package_version(app.app.runtime(), cloud.value);
  if (!recommended) co_return std::unexpected(std::move(recommended).error());
  co_return Json(recommended->version);
}

Outcome open_extension_package(AppRef app, State<ExtensionPackage> package) {
  if constexpr (!shopdesk::build::package_management) return refused();
  // What is opened is the folder current_package_folder derives from the package folder, not
  // necessarily the package folder itself.
  if (!app.app.opener().open(app::current_package_folder(package.value.package_folder).string()))
    return std::unexpected(std::string(open_package_failed_text));
  return Json(nullptr);
}

}  // namespace zarn::commands
