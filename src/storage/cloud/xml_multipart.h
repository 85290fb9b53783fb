// The multipart upload of the S3 protocol (also spoken by GCS's XML API): initiate,
// numbered part uploads that may run in any order, completion with the ordered list of
// part etags, abort. An upload dropped before completion or abort is aborted (best
// effort), so a failed upload leaves no parts behind to be billed.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/cloud/http_object_store.h"

namespace korvel::storage::cloud {

// How the upload talks to its store: one signed request on the object's location.
class XmlRequester {
 public:
  virtual ~XmlRequester() = default;
  virtual Result<HttpResponse, ClientError> object_request(std::string method, std::string_view location,
                                                           std::vector<std::pair<std::string, std::string>> query,
                                                           Headers headers, Bytes body, Repeat repeat) = 0;
  // Reads the etag (or the version this store reports as its etag) of a finished upload.
  virtual std::optional<std::string> etag_after_complete(std::string_view location, const HttpResponse& resp) = 0;
};

// Starts an upload of `location`.
Result<std::unique_ptr<MultipartUpload>, ClientError> start_xml_multipart(std::shared_ptr<XmlRequester> store,
                                                                          std::string location);

// Text of the first element named `name` anywhere below the document root.
std::string xml_text(std::string_view xml, const char* name);

}  // namespace korvel::storage::cloud
