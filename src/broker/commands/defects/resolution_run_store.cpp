/*
 * Saves, loads and clears one JSON document per account, device and project, treating its content
 * as opaque text. The three commands run as blocking jobs and go through with_owner, which takes
 * the service lock, works out the account and device from the checkout, and calls the store step
 * while the lock is still held. The key is a hash of the owner's references, and these are also
 * written into the record, so a load can check that what it found belongs to the request.
 */
#include "broker/commands/defects/resolution_run_store.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/defects/defect_resolution.hpp"

namespace broker::resolution_run_store {

namespace {

using commands::BrokerCommandFailure;
using commands::BrokerStateMutex;
using custodian::CustodyError;

// The stored form of a run. The document sits in `run` as a string and not as a nested object, so
// it comes back exactly as the text that was saved.
struct StoredRunV1 {
  std::string contractVersion;
  std::string accountRef;
  std::string deviceRef;
  std::string repositoryHandleId;
  std::string projectRef;
  std::string run;
};
// The names here must match the members that store_run writes, or saved runs can no longer be
// read.
constexpr auto json_record(base::json::Tag<StoredRunV1>) {
  return base::json::record<StoredRunV1>("StoredRunV1")
      .field("contractVersion", &StoredRunV1::contractVersion)
      .field("accountRef", &StoredRunV1::accountRef)
      .field("deviceRef", &StoredRunV1::deviceRef)
      .field("repositoryHandleId", &StoredRunV1::repositoryHandleId)
      .field("projectRef", &StoredRunV1::projectRef)
      .field("run", &StoredRunV1::run)
      .no_array_form();
}

BrokerCommandFailure fail(std::string_view reason) { return BrokerCommandFailure::of(reason); }

// Takes the service lock and finds the run's owner, then runs `f` with the
// custodian and the owner's references.
template <class F>
auto with_owner(BrokerStateMutex& mutex, const std::string& project, const std::string& handle, F f)
    -> decltype(f(std::declval<custodian::EncryptedStateCustodian&>(), std::string(), std::string())) {
  // Held until `f` has returned, so a read and a write inside `f` belong together. `f` must not
  // take the service lock itself.
  auto guard = commands::service::lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto who = owner(**guard, project, handle);
  if (!who) return base::unexpected(fail(who.error()));
  // The order is account first, then device, as `owner` returns them. Both are strings, so
  // swapping them would compile and lead to another key.
  return f(*(*guard)->custodian, who->first, who->second);
}

}  // namespace

// Accepts one JSON object within the size limit. Text such as {"a":1} passes, also with spaces
// before it, while [1] is turned down at its first character.
bool valid_run(std::string_view run) {
  if (run.empty() || run.size() > kMaxRunBytes) return false;
  const auto first = run.find_first_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to look at, so npos has to be ruled out
  // before indexing.
  if (first == std::string_view::npos || run[first] != '{') return false;
  // Only the syntax is checked: the page's document is not ours to read.
  return nlohmann::json::accept(run.begin(), run.end());
}

// The repository handle is not part of the key, so an account, device and project share one slot,
// and saving from another checkout of the project replaces the run.
std::string run_key(std::string_view account_ref, std::string_view device_ref, std::string_view project_ref) {
  base::Sha256 digest;
  digest.update(kKeyDomain);
  // The length is given because a plain "\0" would be read as an empty string and add nothing. The
  // zero byte marks the end of the domain.
  digest.update(std::string_view("\0", 1));
  // Framing keeps the boundaries between the parts: "ab" with "c" and "a" with "bc" join to the
  // same text but must not give the same key.
  digest.update_framed(account_ref).update_framed(device_ref).update_framed(project_ref);
  return std::string(kKeyPrefix) + digest.finish_hex();
}

// The caller holds the service lock, as this reads the runtime state. The account and device come
// from the checkout found there, so a command's caller cannot name them.
base::Expected<std::pair<std::string, std::string>, std::string> owner(commands::BrokerRuntimeState& state,
                                                                       std::string_view project_ref,
                                                                       std::string_view repository_handle_id) {
  if (!defect_resolution::identifier_text(project_ref, 128) ||
      !defect_resolution::identifier_text(repository_handle_id, 256)) {
    return base::unexpected(std::string(defect_resolution::kInvalidRequest));
  }
  auto found = defect_resolution::checkout(state, repository_handle_id);
  if (!found) return base::unexpected(std::move(found).error());
  return std::pair{std::move(found->account_ref), std::move(found->device_ref)};
}

base::Expected<void, CustodyError> store_run(custodian::EncryptedStateCustodian& custodian,
                                             std::string_view account_ref, std::string_view device_ref,
                                             std::string_view repository_handle_id, std::string_view project_ref,
                                             std::string_view run, std::string_view updated_at) {
  // Checked here as well as in the save command, so that a direct caller cannot store a document
  // that load_run would report as corrupt.
  if (!valid_run(run)) return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  const std::string key = run_key(account_ref, device_ref, project_ref);
  // The revision is taken just before the put, and both belong under the same hold of the lock, so
  // that another writer cannot take a revision in between.
  const auto revision = custodian.next_revision(kNamespace, key, 0, CustodyError(CustodyError::InvalidRecord));
  if (!revision) return base::unexpected(revision.error());
  base::json::Writer w;
  w.begin_object();
  w.member("contractVersion", kContract);
  w.member("accountRef", account_ref);
  w.member("deviceRef", device_ref);
  w.member("repositoryHandleId", repository_handle_id);
  w.member("projectRef", project_ref);
  // Written as a JSON string, so quotes inside the document are escaped here and restored by the
  // reader.
  w.member("run", run);
  w.end_object();
  auto record = custodian::EncryptedStoreRecord::for_payload(kNamespace, key, w.text(), *revision);
  record.updated_at = std::string(updated_at);
  return custodian.put(record);
}

// Has three outcomes: the run, an empty optional when there is none for this request, and an error
// when the store fails or the record cannot be read.
base::Expected<std::optional<std::string>, CustodyError> load_run(custodian::EncryptedStateCustodian& custodian,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_ref,
                                                                  std::string_view repository_handle_id,
                                                                  std::string_view project_ref) {
  using R = std::optional<std::string>;
  auto stored = custodian.get(kNamespace, run_key(account_ref, device_ref, project_ref));
  if (!stored) {
    // Nothing saved yet is an ordinary state and not a failure.
    if (stored.error() == CustodyError::RecordNotFound) return R();
    return base::unexpected(stored.error());
  }
  auto bytes = custodian::decode_base64(stored->ciphertext_base64);
  if (!bytes) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  auto document =
      base::json::read_text<StoredRunV1>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The run is checked again on the way out, so a caller gets a document that meets the same rules
  // as one being saved.
  if (!document || document->contractVersion != kContract || !valid_run(document->run)) {
    return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  }
  // The account, device and project already went into the key, but the handle did not. A run saved
  // from another checkout of the project is found under the same key and is answered as none, not
  // as corrupt.
  if (document->accountRef != account_ref || document->deviceRef != device_ref || document->projectRef != project_ref ||
      document->repositoryHandleId != repository_handle_id) {
    return R();
  }
  return R(std::move(document->run));
}

boost::asio::awaitable<Result<void>> zorva_defect_resolution_run_save(App app, std::string project_id,
                                                                      std::string repository_handle_id,
                                                                      std::string run) {
  // Refused before a blocking job is started or the lock is taken.
  if (!valid_run(run)) co_return base::unexpected(fail(defect_resolution::kInvalidRequest));
  auto work = [project = std::move(project_id), handle = std::move(repository_handle_id),
               run = std::move(run)](BrokerStateMutex& mutex) -> Result<void> {
    // The inner function captures by reference, which is sound because with_owner calls it before
    // returning, while the job's own values still exist.
    return with_owner(mutex, project, handle,
                      [&](custodian::EncryptedStateCustodian& c, const std::string& account,
                          const std::string& device) -> Result<void> {
                        auto stored = store_run(c, account, device, handle, project, run, rfc3339::now_text());
                        if (!stored) return base::unexpected(fail(defect_resolution::kUnavailable));
                        return {};
                      });
  };
  co_return co_await commands::run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<Result<std::optional<std::string>>> zorva_defect_resolution_run_load(
    App app, std::string project_id, std::string repository_handle_id) {
  auto work = [project = std::move(project_id), handle = std::move(repository_handle_id)](
                  BrokerStateMutex& mutex) -> Result<std::optional<std::string>> {
    return with_owner(mutex, project, handle,
                      [&](custodian::EncryptedStateCustodian& c, const std::string& account,
                          const std::string& device) -> Result<std::optional<std::string>> {
                        auto loaded = load_run(c, account, device, handle, project);
                        // The page gets one reason whether the store failed or the record is
                        // corrupt; a run that does not exist is an empty success.
                        if (!loaded) return base::unexpected(fail(defect_resolution::kUnavailable));
                        return std::move(*loaded);
                      });
  };
  co_return co_await commands::run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<Result<void>> zorva_defect_resolution_run_clear(App app, std::string project_id,
                                                                       std::string repository_handle_id) {
  auto work = [project = std::move(project_id),
               handle = std::move(repository_handle_id)](BrokerStateMutex& mutex) -> Result<void> {
    return with_owner(mutex, project, handle,
                      [&](custodian::EncryptedStateCustodian& c, const std::string& account,
                          const std::string& device) -> Result<void> {
                        auto removed = c.remove(kNamespace, run_key(account, device, project));
                        // Clearing a run that is not there succeeds, so the command can be
                        // repeated without an error.
                        if (!removed && removed.error() != CustodyError::RecordNotFound) {
                          return base::unexpected(fail(defect_resolution::kUnavailable));
                        }
                        return {};
                      });
  };
  co_return co_await commands::run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::resolution_run_store
