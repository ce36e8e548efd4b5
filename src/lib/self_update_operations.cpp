// SPDX-License-Identifier: MIT
#include "lib/self_update_operations.h"

#include "base/json_kind.h"

namespace tolmo {
namespace {

// Serves the page's self-update operations on top of the Updater. handles() filters the names and
// call() runs them: a check registers the update it finds as a host resource and answers with its
// rid, which download and install hand back and pending() resolves. Updater work runs on the task
// pool. m_updates and the resource table are touched only on the main thread, so this class needs
// no lock.
constexpr std::string_view kPrefix = "plugin:updater|";

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Looks at the path text alone: /Apps/Name.app/Contents/MacOS/exe gives /Apps/Name.app, while
// /usr/bin/exe gives an empty path because "bin" is not "MacOS".
std::filesystem::path bundle_of_executable(const std::filesystem::path& executable) {
  std::filesystem::path macos = executable.parent_path();
  std::filesystem::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
  return contents.parent_path();
}

SelfUpdateOperations::SelfUpdateOperations(selfupdate::UpdaterSettings settings,
                                           platform::HttpClient& http,
                                           const host::HostIdentity& identity,
                                           host::HostOperations& resources, WorkerPool& tasks,
                                           PostToMain post_to_main)
    : m_updater(std::move(settings), http),
      m_identity(identity),
      m_resources(resources),
      m_tasks(tasks),
      m_post_to_main(std::move(post_to_main)) {}

bool SelfUpdateOperations::handles(const std::string& name) const {
  if (!name.starts_with(kPrefix)) return false;
  std::string operation = name.substr(kPrefix.size());
  if (operation != "check" && operation != "download" && operation != "install") return false;
  // The permitted set holds names without the "plugin:" part, such as "updater|check".
  return m_identity.permitted_operations.contains("updater|" + operation);
}

void SelfUpdateOperations::call(const std::string& name, const bridge::CallPayload& payload,
                                Reply reply) {
  // Relies on handles() having accepted the name: the prefix is cut unchecked, and whatever is
  // neither check nor download is run as install.
  std::string operation = name.substr(kPrefix.size());
  if (operation == "check") {
    auto task = [this, reply = std::move(reply)]() mutable {
      auto found = m_updater.check();
      m_post_to_main([this, found = std::move(found), reply = std::move(reply)] {
        if (!found) return reply(Err(found.error()));
        // A null pointer means there is no update: no resource is made and the page gets null.
        if (*found == nullptr) return reply(Json(nullptr));
        const auto& update = **found;
        std::uint32_t rid = m_resources.add_resource(*found);
        // Kept as a weak pointer, so this map does not keep an update alive once the host's table
        // drops it.
        m_updates[rid] = *found;
        reply(Json{{"rid", rid},
                   {"currentVersion", update.current_version()},
                   {"version", update.version()},
                   {"date", optional_text(update.date())},
                   {"body", optional_text(update.notes())}});
      });
    };
    m_tasks.post(std::move(task));
    return;
  }
  auto update = pending(payload);
  if (!update) return reply(Err(update.error()));
  if (operation == "download") {
    // The task holds its own shared pointer, so the update stays alive even if the page closes the
    // rid meanwhile.
    run(
        [this, update = *update]() -> Result<Json> {
          TRY(m_updater.download(*update));
          return Json(nullptr);
        },
        std::move(reply));
  } else {
    run(
        [this, update = *update]() -> Result<Json> {
          TRY(m_updater.install(*update));
          return Json(nullptr);
        },
        std::move(reply));
  }
}

Result<std::shared_ptr<selfupdate::PendingUpdate>> SelfUpdateOperations::pending(
    const bridge::CallPayload& payload) {
  const Json* object = std::get_if<Json>(&payload);
  if (object == nullptr || !object->is_object() || !object->contains("rid")) {
    return Err(missing_field_text("rid"));
  }
  const Json& value = object->at("rid");
  // Refuses -1, 1.5 and "3", and also 4294967296, which the cast to 32 bits would turn into 0.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    return Err(invalid_type_text(value, "u32"));
  }
  auto rid = value.get<std::uint32_t>();
  std::shared_ptr<void> resource = m_resources.resource(rid);
  auto known = m_updates.find(rid);
  std::shared_ptr<selfupdate::PendingUpdate> update =
      known == m_updates.end() ? nullptr : known->second.lock();
  // Both tables must name the same object. This turns away closed ids and ids of other resource
  // kinds.
  if (resource == nullptr || update == nullptr || resource.get() != update.get()) {
    // Entries of closed resources are removed only here, when their id is used again.
    if (resource == nullptr && known != m_updates.end()) m_updates.erase(known);
    return Err("resource id " + std::to_string(rid) + " is invalid");
  }
  return update;
}

void SelfUpdateOperations::run(std::function<Result<Json>()> work, Reply reply) {
  m_tasks.post([this, work = std::move(work), reply = std::move(reply)]() mutable {
    auto outcome = work();
    m_post_to_main([outcome = std::move(outcome), reply = std::move(reply)] { reply(outcome); });
  });
}

}  // namespace tolmo
