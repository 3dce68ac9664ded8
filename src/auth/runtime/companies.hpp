#pragma once
// The companies of the signed-in account: the control plane's replies that
// list them, the reply of the company commands and the choice of the active
// company.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace auth::runtime {

// One company of the signed-in account, as the control plane lists it.
struct NativeCompany {
  std::string company_id;
  std::string name;
  std::string role;
};
constexpr auto json_record(base::json::Tag<NativeCompany>) {
  return base::json::record<NativeCompany>("NativeCompany")
      .field("companyId", &NativeCompany::company_id)
      .field("name", &NativeCompany::name)
      .field("role", &NativeCompany::role)
      .no_array_form()
      .ignore_unknown_fields();
}
struct CompaniesResponse {
  bool ok = false;
  std::vector<NativeCompany> companies;
};
constexpr auto json_record(base::json::Tag<CompaniesResponse>) {
  return base::json::record<CompaniesResponse>("CompaniesResponse")
      .field("ok", &CompaniesResponse::ok)
      .field("companies", &CompaniesResponse::companies)
      .no_array_form()
      .ignore_unknown_fields();
}
struct DefaultCompanyResponse {
  bool ok = false;
  NativeCompany company;
};
constexpr auto json_record(base::json::Tag<DefaultCompanyResponse>) {
  return base::json::record<DefaultCompanyResponse>("DefaultCompanyResponse")
      .field("ok", &DefaultCompanyResponse::ok)
      .field("company", &DefaultCompanyResponse::company)
      .no_array_form()
      .ignore_unknown_fields();
}
// The reply of both company commands: account required, or ready with the
// active company and the list.
struct NativeCompaniesProjection {
  struct Ready {
    std::string active_company_id;
    std::vector<NativeCompany> companies;
  };
  std::optional<Ready> ready;  // none: {"status":"account_required"}
};
void json_write(base::json::Writer& w, const NativeCompaniesProjection& projection);

// The preferred company when listed, else the first; none for no company.
std::optional<std::string> choose_active_company(const std::optional<std::string>& preferred,
                                                 const std::vector<NativeCompany>& companies);

}  // namespace auth::runtime
