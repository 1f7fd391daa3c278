#include "engine_types/data_subject.h"

#include <gtest/gtest.h>

namespace velloran::engine {
namespace {

using C = CandidateCategory;

DataSubject leah() {
  return DataSubject::from_json(Json{{"name", "Leah Mary Khan"},
                                     {"other_names", {"Leah Patel"}},
                                     {"email_addresses", {"Leah.Khan@example.com"}},
                                     {"phone_numbers", {"07700 900123"}},
                                     {"addresses", {"14 Alder Close, Leeds LS6 2AB", "3 Mill Lane, York YO1 7HH"}},
                                     {"date_of_birth", "1984-03-07"},
                                     {"references", {"QQ 12 34 56 C", "CUST-00981"}}});
}

TEST(DataSubject, ItemsThatAreTheSubjectsAndItemsThatAreNot) {
  const SubjectMatcher m(leah());
  struct Case {
    C category;
    const char* pattern;
    const char* text;
    const char* person;
    bool theirs;
  };
  const std::vector<Case> cases = {
      {C::kEmail, "", "leah.khan@example.com", "", true},
      {C::kEmail, "", "<LEAH.KHAN@EXAMPLE.COM>", "", true},
      {C::kEmail, "", "leah.khan@example.org", "", false},
      {C::kPhone, "", "+44 (0)7700 900123", "", true},
      {C::kPhone, "", "0044 7700 900123", "", true},
      {C::kPhone, "", "07700 900124", "", false},
      {C::kPersonName, "", "Leah Mary Khan", "", true},
      {C::kPersonName, "", "KHAN, Leah Mary", "", true},
      {C::kPersonName, "", "Leah Khan", "", true},
      {C::kPersonName, "", "L. M. Khan", "", true},
      {C::kPersonName, "", "Ms Khan", "", true},
      {C::kPersonName, "", "Mrs Leah Patel", "", true},  // another name she goes by
      {C::kPersonName, "", "Khan", "", false},           // a surname alone is anybody's
      {C::kPersonName, "", "Leah", "", false},           // so is a given name, unless tied to her
      {C::kPersonName, "", "Leah", "Leah Mary Khan", true},
      {C::kPersonName, "", "Mr Khan", "Imran Khan", false},  // tied to another Khan
      {C::kPersonName, "", "Leah Khan", "Leah Khan", true},
      {C::kPersonName, "", "Imran Khan", "", false},
      {C::kPersonName, "", "J. Khan", "", false},
      {C::kDob, "", "07/03/1984", "", true},
      {C::kDob, "", "7th March 1984", "", true},
      {C::kDob, "", "DOB: 1984-03-07", "", true},
      {C::kDob, "", "March 7, 1984", "", true},
      {C::kDob, "", "07.03.84", "", true},
      {C::kDob, "", "03/07/1984", "", false},  // the UK writes the day first
      {C::kAddress, "uk_postcode", "LS6 2AB", "", true},
      {C::kAddress, "uk_postcode", "ls62ab", "", true},
      {C::kAddress, "uk_postcode", "LS6 2AD", "", false},
      {C::kAddress, "address_prose", "14 Alder Close", "", true},
      {C::kAddress, "address_prose", "Close, Leeds LS6 2AB", "", true},
      {C::kAddress, "address_labelled", "3 Mill Lane, York", "", true},  // a previous address
      {C::kAddress, "address_prose", "16 Alder Close", "", false},
      {C::kAddress, "address_prose", "Flat 2", "", false},  // could be anybody's
      {C::kAddress, "address_prose", "Leeds", "", false},
      {C::kNationalId, "", "QQ123456C", "", true},
      {C::kNationalId, "", "QQ 12 34 57 C", "", false},
      {C::kFinancialAccount, "", "cust 00981", "", true},
      {C::kSignature, "", "Leah Mary Khan", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.is_subjects(c.category, c.pattern, c.text, c.person), c.theirs) << c.text;
  }
}

TEST(DataSubject, NoSubjectMatchesNothingAndNameFormsAreAsWritten) {
  const SubjectMatcher none{DataSubject{}};
  EXPECT_FALSE(none.is_subjects(C::kPersonName, "", "Leah Khan"));
  EXPECT_FALSE(none.is_subjects(C::kAddress, "uk_postcode", "LS6 2AB"));
  EXPECT_TRUE(DataSubject{}.empty());
  const SubjectMatcher m(leah());
  EXPECT_EQ(m.name_forms(), (std::vector<std::vector<std::string>>{{"Leah", "Mary", "Khan"}, {"Leah", "Patel"}}));
}

TEST(DataSubject, TheApiObjectIsReadStrictlyAndAnsweredWhole) {
  EXPECT_EQ(DataSubject::from_json(leah().to_json()).to_json(), leah().to_json());
  const Json empty = DataSubject::from_json(Json::object()).to_json();
  EXPECT_EQ(empty["date_of_birth"], nullptr);
  EXPECT_EQ(empty["email_addresses"], Json::array());
  EXPECT_EQ(DataSubject::from_json(Json{{"other_names", {" Lee ", "", "Lee"}}}).other_names,
            std::vector<std::string>{"Lee"});
  const std::vector<std::pair<Json, std::string>> bad = {
      {Json::array(), "subject"},
      {Json{{"name", 3}}, "name"},
      {Json{{"email_addresses", "a@b.c"}}, "email_addresses"},
      {Json{{"email_addresses", {"not an address"}}}, "email_addresses"},
      {Json{{"phone_numbers", {"call me"}}}, "phone_numbers"},
      {Json{{"date_of_birth", "7 March 1984"}}, "date_of_birth"},
      {Json{{"date_of_birth", "1984-13-07"}}, "date_of_birth"},
      {Json{{"references", {1}}}, "references"},
      {Json{{"nickname", "Lee"}}, "nickname"},
  };
  for (const auto& [object, field] : bad) {
    try {
      DataSubject::from_json(object);
      ADD_FAILURE() << object.dump();
    } catch (const SubjectFieldError& e) {
      EXPECT_EQ(e.field(), field) << object.dump();
    }
  }
}

}  // namespace
}  // namespace velloran::engine
