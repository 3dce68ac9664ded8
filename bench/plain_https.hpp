#pragma once
// The plain way to post JSON to the control plane for the benchmarks' plain
// floors (see plain_floor.hpp): one libcurl easy handle kept for every
// request, so the connection and its TLS session are reused, the peer
// verified against the given certificate authority, nothing else.

#include <curl/curl.h>

#include <string>
#include <utility>

namespace plain_https {

class Client {
 public:
  Client(std::string ca_file, std::string access_token, std::string company_id)
      : ca_file_(std::move(ca_file)), easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, ("authorization: Bearer " + access_token).c_str());
    headers_ = curl_slist_append(headers_, ("x-tamsel-company-id: " + company_id).c_str());
    headers_ = curl_slist_append(headers_, "content-type: application/json");
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  // POSTs `body` to `url`: the status (0 when nothing was answered) and the
  // answer's body in `answer`.
  long post(const std::string& url, const std::string& body, std::string& answer) {
    answer.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(easy_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  std::string ca_file_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
};

}  // namespace plain_https
