// SPDX-License-Identifier: MIT
#include "commands/updater/catalogue/catalogue_signature.h"

#include "commands/updater/catalogue/catalogue_timestamps.h"
#include "signing/minisign.h"

namespace tolmo::updater {

namespace {

// A minisign signature file is four short lines; a trusted comment may be
// long, but nothing near this.
constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

}  // namespace

// Each step relies on the one before: the key is parsed before any network use, the signature is
// checked over the bytes, and only then is the signing time read and compared with the records.
Result<void> verify_catalogue_signature(platform::HttpClient& client,
                                        const std::string& catalogue_url,
                                        std::string_view catalogue, std::string_view pubkey,
                                        const platform::TransferLimits& limits,
                                        const std::filesystem::path& data_dir) {
  auto key = signing::parse_public_key(pubkey);
  if (!key) return Err(std::string("The content public key is not a minisign public key"));

  platform::HttpRequest request;
  request.url = catalogue_url + ".minisig";
  // The size limit bounds what a content host can make the launcher hold in memory for a
  // signature.
  TRY_ASSIGN(platform::HttpResponse response, client.send(request, limits, kMaxSignatureBytes));
  if (response.head.status < 200 || response.head.status > 299) {
    return Err("The version catalogue is not signed: " +
               platform::http_status_error_text(response.head.status, request.url));
  }
  auto signature = signing::parse_signature_file(response.body);
  if (!signature) return Err("The signature at " + request.url + " is not a minisign signature");

  // An empty refusal means that the check passed. Another key is told apart first, so that its
  // message can name both key ids.
  auto refusal = signing::check_bytes(*key, *signature, catalogue);
  if (refusal == signing::Refusal::kOtherKey) {
    return Err("The version catalogue is signed with another key (key id " +
               signing::key_id_text(signature->key_id) + ", expected " +
               signing::key_id_text(key->key_id) + ")");
  }
  if (refusal) return Err("The version catalogue does not match its signature at " + request.url);

  // The global signature has vouched for the comment, so its time holds.
  auto timestamp = signed_timestamp(signature->trusted_comment);
  if (!timestamp) return Err("The signature at " + request.url + " carries no timestamp");
  // Must stay last, because acceptance also records the time: done earlier, a catalogue that then
  // failed its check could raise the mark and shut out valid ones. With 2000 on record, 1999 is
  // refused and 2000 passes.
  return accept_catalogue_timestamp(data_dir, signing::key_id_text(key->key_id), catalogue_url,
                                    *timestamp);
}

}  // namespace tolmo::updater
