/*
 * Uploads one object in parts through the S3 style XML multipart requests. start_xml_multipart
 * obtains an upload id, put_part hands out closures that each send one part and note its etag, and
 * complete sends the list of etags in part order. The closures and the upload object share one
 * UploadState, whose mutex is not held during a request, so parts can run in parallel. All parts
 * must have succeeded before complete is called; an upload dropped while still open is aborted by
 * its destructor.
 */
#include "storage/cloud/xml_multipart.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "utils/log.h"

namespace korvel::storage::cloud {

// Gives the text of the first element called `name`, or "" if the XML cannot be parsed or has no
// such element. The root is tested separately because find_node searches only below the node it is
// called on.
std::string xml_text(std::string_view xml, const char* name) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return {};
  auto node = doc.document_element().find_node([&](pugi::xml_node n) { return std::string_view(n.name()) == name; });
  if (std::string_view(doc.document_element().name()) == name) node = doc.document_element();
  return node ? node.text().as_string() : std::string();
}

namespace {

// Held by shared_ptr so that a pending part can still run after the upload object is gone. The
// store, location and id are set before the state is shared and do not change afterwards, so they
// are read without the lock.
struct UploadState {
  std::shared_ptr<XmlRequester> store;
  std::string location;
  std::string upload_id;
  std::mutex mu;
  std::map<int, std::string> etags;  // part number -> etag; guarded by mu
  bool finished = false;             // completed or aborted; guarded by mu
};

class XmlMultipartUpload final : public MultipartUpload {
 public:
  explicit XmlMultipartUpload(std::shared_ptr<UploadState> s) : s_(std::move(s)) {}
  ~XmlMultipartUpload() override {
    bool open;
    {
      std::lock_guard lk(s_->mu);
      open = !s_->finished;
    }
    if (open) {
      auto r = abort();
      // A destructor has no way to return the error, so it is logged.
      if (!r) {
        log::warn("korvel::storage::multipart", "abandoned multipart upload could not be aborted",
                  {{"location", s_->location}, {"error", r.error().to_string()}});
      }
    }
  }

  // The number is fixed when the part is handed over, not when it runs, so the closures may run in
  // any order and the object still comes out in the order of the put_part calls.
  PendingPart put_part(Bytes payload) override {
    const int number = next_++;
    auto s = s_;
    return [s, number, payload = std::move(payload)]() -> Result<void, ClientError> {
      {
        std::lock_guard lk(s->mu);
        if (s->finished) return unexpected(ClientError::generic("multipart upload already finished"));
      }
      // Safe to repeat, since sending a part number again replaces the earlier data of that part.
      auto r = s->store->object_request("PUT", s->location,
                                        {{"partNumber", std::to_string(number)}, {"uploadId", s->upload_id}}, {},
                                        payload, Repeat::Safe);
      if (!r) return unexpected(r.error());
      auto etag = r->header("etag");
      if (!etag) return unexpected(ClientError::generic(fmt::format("part {} of {} came back without an etag", number, s->location)));
      std::lock_guard lk(s->mu);
      s->etags[number] = *etag;
      return {};
    };
  }

  Result<PutResult, ClientError> complete() override {
    std::string body = "<CompleteMultipartUpload>";
    {
      std::lock_guard lk(s_->mu);
      if (s_->finished) return unexpected(ClientError::generic("multipart upload already finished"));
      // Requires an etag for every number handed out. With three parts of which the second failed,
      // etags holds 1 and 3 and the call stops at part 2 instead of joining an object with a gap.
      // The upload then stays open and can still be aborted.
      for (int n = 1; n < next_; ++n) {
        auto it = s_->etags.find(n);
        if (it == s_->etags.end()) {
          return unexpected(ClientError::generic(fmt::format("part {} of {} was not uploaded", n, s_->location)));
        }
        body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, it->second);
      }
    }
    body += "</CompleteMultipartUpload>";
    auto r = s_->store->object_request("POST", s_->location, {{"uploadId", s_->upload_id}},
                                       {{"Content-Type", "application/xml"}}, Bytes::copy_of(body), Repeat::Safe);
    if (!r) return unexpected(r.error());
    // A completion can fail inside a 200 answer: the body is then an error document.
    const std::string_view text = r->body.view();
    if (text.find("<Error>") != std::string_view::npos) {
      return unexpected(ClientError::generic(fmt::format("completing the upload of {} failed: {}", s_->location,
                                                         xml_text(text, "Code"))));
    }
    {
      std::lock_guard lk(s_->mu);
      // Set only once the answer is known to be good. After a failed completion the flag stays
      // false, so the destructor still aborts the upload.
      s_->finished = true;
    }
    return PutResult{s_->store->etag_after_complete(s_->location, *r)};
  }

  Result<void, ClientError> abort() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->finished) return {};
      // Set before the request, so that parts not yet started are refused and a second abort does
      // nothing. A failed abort is therefore not tried again by the destructor.
      s_->finished = true;
    }
    auto r = s_->store->object_request("DELETE", s_->location, {{"uploadId", s_->upload_id}}, {}, Bytes(), Repeat::Safe);
    // NotFound means that the upload is already gone, perhaps through an earlier try whose answer
    // was lost.
    if (!r && r.error().kind != ClientError::Kind::NotFound) return unexpected(r.error());
    return {};
  }

 private:
  std::shared_ptr<UploadState> s_;
  int next_ = 1;  // the number of the next part handed over
};

}  // namespace

Result<std::unique_ptr<MultipartUpload>, ClientError> start_xml_multipart(std::shared_ptr<XmlRequester> store,
                                                                          std::string location) {
  auto r = store->object_request("POST", location, {{"uploads", ""}}, {{"Content-Type", "application/octet-stream"}},
                                 Bytes(), Repeat::Safe);
  if (!r) return unexpected(r.error());
  std::string id = xml_text(r->body.view(), "UploadId");
  // Later requests name the upload by this id, so an answer without one cannot be used.
  if (id.empty()) return unexpected(ClientError::generic(fmt::format("no upload id in the answer for {}", location)));
  auto s = std::make_shared<UploadState>();
  s->store = std::move(store);
  // Moved only now because the request and the error text above still need the location.
  s->location = std::move(location);
  s->upload_id = std::move(id);
  return std::unique_ptr<MultipartUpload>(new XmlMultipartUpload(std::move(s)));
}

}  // namespace korvel::storage::cloud
