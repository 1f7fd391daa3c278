// Personal data on generated pages: the verdicts of e-mail addresses and
// telephone numbers, extensions, postcodes, and names, dates of birth and
// addresses in tables. Each case is one page; every case is read twice, from
// the text layer and from a scanned copy of the same page through OCR.
#include "detector/pii_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "detector/available_detectors.h"
#include "detector/ocr.h"
#include "detector/ocr_engine.h"
#include "detector/table_heuristics.h"
#include "detector/text_layer.h"
#include "engine/adapter.h"
#include "engine/pdf_render.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;
using fixtures::PageSpec;
using fixtures::TextItem;

// Table columns and rows in points; at 12 points a column gap of 30 points is
// well over the cell gap, a space well under it.
constexpr double kCol[] = {72, 230, 400};
// Column is an index into kCol and is not checked, so it must be 0, 1 or 2. Rows are 25 points
// apart from a first baseline of 100: at(1, 3, ...) lands at x 230, y 175. A skipped row number
// leaves a blank line, which several cases use to separate a table from the text around it.
TextItem at(int col, int row, const std::string& text) { return {kCol[col], 100.0 + 25.0 * row, 12, text}; }
// Running text starts in column 0, so a line and a cell at(0, row) share the same left edge and
// baseline. Use one or the other for a given row, or the two are drawn over each other.
TextItem line(int row, const std::string& text) { return at(0, row, text); }

// A finding as "kind/classification/redact|keep:text".
std::string describe(const engine::PiiMatch& m) {
  // The box is left out, so equal strings say nothing about position. expect_boxes_agree covers
  // that for the scanned copy, and the PersonalDataBoxes tests do so for the text layer.
  return m.pii_type + "/" + m.classification + "/" + (m.should_redact ? "redact" : "keep") + ":" + m.text;
}
std::vector<std::string> described(const std::vector<engine::PiiMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(describe(m));
  // Sorting makes the comparison independent of the order in which the passes report. Duplicates
  // stay in the list, so a value reported twice fails its case.
  std::sort(out.begin(), out.end());
  return out;
}

// The starting options of a case, before its own changes. detect_identifiers is left at its
// default on purpose: the case IdentifiersOnlyWhenAsked expects nothing with these options, so
// switching it on here would break that case.
PiiOptions all_passes() {
  PiiOptions o;
  o.phone_region = "GB";
  o.detect_dob = o.detect_postcode = o.detect_person_name = o.detect_address = true;
  return o;
}

// One generated page and the full list of findings it must give. The list is exact: an unexpected
// finding fails the case just as a missing one does, so values that are found but kept must be
// listed too.
struct Case {
  std::string name;
  std::vector<TextItem> items;
  std::vector<std::string> expected;  // sorted by the test
  // The default does nothing but is a real function, because run calls it without a check and
  // calling an empty std::function throws.
  std::function<void(PiiOptions&)> options = [](PiiOptions&) {};
  bool ocr = true;  // false where a scan cannot show the case (stated at the case)
};

// The same landline is used throughout to show what moves it from fixed_line/keep to
// direct_dial/redact: a DDI label on its line or up to two lines above, a person's name on its
// line, or a personal e-mail address on the next line. A role address or a team name in the same
// place leaves it kept.
std::vector<Case> personal_data_cases() {
  const std::string london = "020 7946 0018";
  return {
      {"RoleAddressesAreOrganisational",
       {line(0, "Write to info@acme.co.uk or info.team@acme.co.uk today")},
       {"email/organisational/keep:info@acme.co.uk", "email/personal/redact:info.team@acme.co.uk"}},
      {"TheSubjectsOwnAddressIsKeptInAnyCase",
       {line(0, "From jane.doe@example.com and JANE.DOE@EXAMPLE.COM"), line(1, "Copy to john.smith@example.com")},
       {"email/organisational/keep:JANE.DOE@EXAMPLE.COM", "email/organisational/keep:jane.doe@example.com",
        "email/personal/redact:john.smith@example.com"},
       [](PiiOptions& o) { o.email_address_allowlist = {"  Jane.Doe@Example.com "}; }},
      {"AnOrganisationalDomainIsKept",
       {line(0, "Please ask jane.doe@council.gov.uk for help")},
       {"email/organisational/keep:jane.doe@council.gov.uk"},
       [](PiiOptions& o) { o.email_allowlist_domains = {"council.gov.uk"}; }},
      {"AnOwnRoleListReplacesTheDefaults",
       {line(0, "Mail info@acme.co.uk or hr@acme.co.uk now")},
       {"email/organisational/keep:hr@acme.co.uk", "email/personal/redact:info@acme.co.uk"},
       [](PiiOptions& o) { o.role_prefixes = {"HR"}; }},
      {"AddressWithLostDots",
       {line(0, "Write to Email: jo.smith@ example org")},
       {"email/personal/redact:jo.smith@ example org"}},
      {"UkMobileWithRegion", {line(0, "Please call my mobile 07911 123456")}, {"phone/mobile/redact:07911 123456"}},
      {"UkMobileWithoutRegionIsNotFound",
       {line(0, "Please call my mobile 07911 123456")},
       {},
       [](PiiOptions& o) { o.phone_region.reset(); }},
      {"InternationalMobileWithoutRegion",
       {line(0, "Please call my mobile +44 7911 123456")},
       {"phone/mobile/redact:+44 7911 123456"},
       [](PiiOptions& o) { o.phone_region.reset(); }},
      {"LandlineAloneIsKept", {line(0, "You can reach the office on " + london)}, {"phone/fixed_line/keep:" + london}},
      {"AllowListedNumberIsOrganisational",
       {line(0, "Please call my mobile 07911 123456")},
       {"phone/organisational/keep:07911 123456"},
       [](PiiOptions& o) { o.phone_allowlist = {"+447911123456"}; }},
      {"DirectDialLabelOnTheLine", {line(0, "Call me on DDI: " + london)}, {"phone/direct_dial/redact:" + london}},
      {"DirectDialLabelTwoLinesAbove",
       {line(0, "DDI:"), line(1, "Switchboard hours apply"), line(2, "Telephone " + london)},
       {"phone/direct_dial/redact:" + london}},
      {"DirectDialLabelThreeLinesAboveIsTooFar",
       {line(0, "DDI:"), line(1, "Switchboard hours apply"), line(2, "Opening times vary"),
        line(3, "Telephone " + london)},
       {"phone/fixed_line/keep:" + london}},
      {"BesideAPersonalAddress",
       {line(0, "Telephone " + london), line(1, "jane.doe@example.com")},
       {"email/personal/redact:jane.doe@example.com", "phone/direct_dial/redact:" + london}},
      {"BesideARoleAddress",
       {line(0, "Telephone " + london), line(1, "info@example.com")},
       {"email/organisational/keep:info@example.com", "phone/fixed_line/keep:" + london}},
      {"BesideAName",
       {line(0, "Mr Smith on " + london)},
       {"phone/direct_dial/redact:" + london, "person_name/prose/redact:Smith"}},
      {"BesideATeamName", {line(0, "Customer Services " + london)}, {"phone/fixed_line/keep:" + london}},
      {"DigitsStitchedFromTableCells",
       {at(0, 0, "020"), at(1, 0, "7946"), at(2, 0, "0018"), line(2, "Figures from the quarterly report")},
       {}},
      {"ExtensionAfterANumber",
       {line(0, "Telephone " + london + " ext 4421")},
       {"phone/extension/redact:" + london, "phone/extension/redact:ext 4421"}},
      {"PostcodeAlone", {line(0, "Send it to LS1 4AP by Friday")}, {"postcode/uk_postcode/redact:LS1 4AP"}},
      {"PostcodesOnlyWhenAsked",
       {line(0, "Send it to LS1 4AP by Friday")},
       {},
       [](PiiOptions& o) { o.detect_postcode = false; }},
  };
}

// The middle part of an expected string tells which route found the value. When a column is not
// accepted as names, its cells can still surface as prose: "Alice Smith" is then proposed and
// kept, while "Bob Jones" is not reported at all. When the column is accepted, the tabular finding
// stands alone, without a second one from prose.
std::vector<Case> table_cases() {
  // The date starts 40 (41) characters after the "D" of "DOB": the label lies
  // inside (outside) the 40 characters before the date.
  const std::string label40 = "DOB was noted on an old form in red ink";
  // One letter longer than label40, "the" for "an". The cases append a space and the date, and
  // that space counts: label40 has 39 characters, so its date starts at offset 40, and here it
  // starts at offset 41. Rewording either sentence means counting again.
  const std::string label41 = "DOB was noted on the old form in red ink";
  // A plain "Address" header needs support from the cells: one postcode in the column is enough
  // for the row without one to be taken as well. With no postcode the column is dropped and just
  // the streets are found, without their towns. "Home Address" needs no such support. The address
  // tables leave column 1 empty, which gives long values 328 points before they meet the next
  // column.
  return {
      {"FullNameDateOfBirthTownTable",
       {at(0, 0, "Full Name"), at(1, 0, "Date of Birth"), at(2, 0, "Town"), at(0, 1, "Alice Smith"),
        at(1, 1, "01/02/1980"), at(2, 1, "Leeds"), at(0, 2, "Bob Jones"), at(1, 2, "03/04/1975"), at(2, 2, "York"),
        at(0, 3, "Carol White"), at(1, 3, "05/06/1990"), at(2, 3, "Hull")},
       {"person_name/tabular/redact:Alice Smith", "person_name/tabular/redact:Bob Jones",
        "person_name/tabular/redact:Carol White", "dob/tabular/redact:01/02/1980", "dob/tabular/redact:03/04/1975",
        "dob/tabular/redact:05/06/1990", "address/tabular/redact:Leeds", "address/tabular/redact:York",
        "address/tabular/redact:Hull"}},
      {"TheSameWordsInProse",
       {line(0, "We keep the Full Name, Date of Birth and Town of each member."),
        line(1, "Alice Smith moved from Leeds to York in the spring."), line(2, "Bob Jones lives in Hull.")},
       // not a table; the running text's listed given name is proposed and kept
       {"person_name/prose/keep:Alice Smith"}},
      {"StudentColumnOfInitialsAndSurnames",
       {at(0, 0, "Student"), at(1, 0, "Grade"), at(0, 1, "J. O'Brien"), at(1, 1, "A"), at(0, 2, "A. Smith"),
        at(1, 2, "B"), at(0, 3, "K. Jones"), at(1, 3, "C")},
       {"person_name/tabular/redact:A. Smith", "person_name/tabular/redact:J. O'Brien",
        "person_name/tabular/redact:K. Jones"}},
      {"StudentColumnOfYearsFailsTheVote",
       {at(0, 0, "Student"), at(1, 0, "Grade"), at(0, 1, "Year 7"), at(1, 1, "A"), at(0, 2, "Year 8"), at(1, 2, "B"),
        at(0, 3, "Year 9"), at(1, 3, "C")},
       {}},
      {"CompanyNameAndUsernameAreNeverNames",
       {at(0, 0, "Company name"), at(1, 0, "Username"), at(0, 1, "Acme Trading"), at(1, 1, "Alice Smith"),
        at(0, 2, "Bolt Foods"), at(1, 2, "Bob Jones")},
       {"person_name/prose/keep:Alice Smith"}},
      {"AddressColumnWithAPostcode",
       {at(0, 0, "Address"), at(2, 0, "Ref"), at(0, 1, "12 High Street Leeds LS1 4AP"), at(2, 1, "101"),
        at(0, 2, "3 Mill Lane York"), at(2, 2, "102")},
       {"address/tabular/redact:12 High Street Leeds LS1 4AP", "address/tabular/redact:3 Mill Lane York"}},
      {"AddressColumnWithoutAPostcode",
       {at(0, 0, "Address"), at(2, 0, "Ref"), at(0, 1, "12 High Street Leeds"), at(2, 1, "101"),
        at(0, 2, "3 Mill Lane York"), at(2, 2, "102")},
       // not the table's, but each still reads as a street
       {"address/prose/redact:12 High Street", "address/prose/redact:3 Mill Lane"}},
      {"HomeAddressNeedsNoPostcode",
       {at(0, 0, "Home Address"), at(2, 0, "Ref"), at(0, 1, "12 High Street Leeds"), at(2, 1, "101"),
        at(0, 2, "3 Mill Lane York"), at(2, 2, "102")},
       {"address/tabular/redact:12 High Street Leeds", "address/tabular/redact:3 Mill Lane York"}},
      {"EmailAddressColumnIsNotAnAddress",
       {at(0, 0, "E-mail address"), at(2, 0, "Ref"), at(0, 1, "see LS1 4AP file"), at(2, 1, "101"),
        at(0, 2, "see M1 1AE file"), at(2, 2, "102")},
       {"postcode/uk_postcode/redact:LS1 4AP", "postcode/uk_postcode/redact:M1 1AE"}},
      {"SecondHeaderLineWithNames",
       {at(0, 0, "Name"), at(1, 0, "Ref"), at(0, 1, "First name"), at(1, 1, "Last name"), at(0, 2, "Alice"),
        at(1, 2, "Smith"), at(0, 3, "Bob"), at(1, 3, "Jones")},
       {"person_name/tabular/redact:Alice", "person_name/tabular/redact:Bob", "person_name/tabular/redact:Jones",
        "person_name/tabular/redact:Smith"}},
      {"SecondHeaderLineWithoutNames",
       {at(0, 0, "Name"), at(1, 0, "Ref"), at(0, 1, "Ref number"), at(1, 1, "Date"), at(0, 2, "Alice Smith"),
        at(1, 2, "2020"), at(0, 3, "Bob Jones"), at(1, 3, "2021")},
       {"person_name/prose/keep:Alice Smith"}},
      {"RepeatedHeaderIsNotAValue",
       {at(0, 0, "Full name"), at(1, 0, "Reference"), at(0, 1, "Alice Smith"), at(1, 1, "101"), at(0, 2, "Full name"),
        at(1, 2, "Reference"), at(0, 3, "Bob Jones"), at(1, 3, "102")},
       {"person_name/tabular/redact:Alice Smith", "person_name/tabular/redact:Bob Jones"}},
      {"AValueReachingTheNextColumnIsNotCollected",
       {at(0, 0, "Name"), at(1, 0, "Town"), at(0, 1, "Alice Smith"), at(1, 1, "Leeds"), at(0, 2, "Bob Jones"),
        at(1, 2, "York"), at(0, 3, "Carolyn Anne Smithson-Whitworth")},
       {"person_name/tabular/redact:Alice Smith", "person_name/tabular/redact:Bob Jones",
        "address/tabular/redact:Leeds", "address/tabular/redact:York",
        "person_name/prose/keep:Carolyn Anne Smithson-Whitworth"}},
      {"CommaSeparatedLinesWithoutSpaces",
       {line(0, "name,dob,postcode"), line(1, "Alice,01/02/1980,LS14AP"), line(2, "Bob,03/04/1975,M11AE"),
        line(4, "Export of the member list ends here")},
       {"person_name/tabular/redact:Alice", "person_name/tabular/redact:Bob", "dob/tabular/redact:01/02/1980",
        "dob/tabular/redact:03/04/1975", "address/tabular/redact:LS14AP", "address/tabular/redact:M11AE"}},
      {"LabelledDateOfBirth", {line(0, "Patient DOB: 01/01/1990 seen today")}, {"dob/labelled/redact:01/01/1990"}},
      {"DateIsNotALabel", {line(0, "Letter Date: 01/01/1990 seen today")}, {}},
      {"LabelFortyCharactersBefore", {line(0, label40 + " 01/01/1990")}, {"dob/labelled/redact:01/01/1990"}},
      {"LabelFortyOneCharactersBefore", {line(0, label41 + " 01/01/1990")}, {}},
      {"PostcodeInsideItsAddressCell",
       {at(0, 0, "Home Address"), at(2, 0, "Ref"), at(0, 1, "12 High Street Leeds LS1 4AP"), at(2, 1, "101"),
        at(0, 2, "3 Mill Lane York"), at(2, 2, "102"),
        line(6, "Please note that our own office is also found at LS1 4AP in the city centre")},
       {"address/tabular/redact:12 High Street Leeds LS1 4AP", "address/tabular/redact:3 Mill Lane York",
        "postcode/uk_postcode/redact:LS1 4AP"}},
  };
}

// Tokens that only look like personal data: a postcode or an e-mail inside
// code, a postcode outside the postal areas, a version taken for a number;
// and tables that end where they end.
std::vector<Case> precision_cases() {
  // In the contact list, just the number that shares its row with a name and a personal address
  // becomes direct_dial; the numbers one row above and one row below stay fixed_line. Compare
  // BesideAPersonalAddress in personal_data_cases, where an address on the line below is enough. A
  // change to how neighbours are searched has to satisfy both.
  return {
      {"PostcodeInsideAnEscapeSequence", {line(0, "Write \\u20ac for the euro sign")}, {}},
      {"PostcodeOutsideThePostalAreas", {line(0, "Quote reference UX1 2BB when you call")}, {}},
      {"EmailInsideAMacroName", {line(0, "The macro \\def\\@tempa@foo.bar expands to nothing")}, {}},
      {"VersionIsNotATelephoneNumber", {line(0, "Added in build 0774863 .7.6.3.0 last year")}, {}},
      {"EverySwitchboardLineOfAContactListIsKept",
       {at(0, 0, "Reception"), at(1, 0, "020 7946 0018"), at(0, 1, "Jo Bloggs"), at(1, 1, "020 7946 0123"),
        at(2, 1, "jo.bloggs@example.com"), at(0, 2, "Out of hours"), at(1, 2, "020 7946 0999")},
       {"phone/fixed_line/keep:020 7946 0018", "phone/direct_dial/redact:020 7946 0123",
        "email/personal/redact:jo.bloggs@example.com", "phone/fixed_line/keep:020 7946 0999"}},
      {"TwoNameTablesOnAPage",
       {at(0, 0, "Name"), at(1, 0, "Ref"), at(0, 1, "Alice Smith"), at(1, 1, "101"), at(0, 2, "Bob Jones"),
        at(1, 2, "102"), line(5, "Second group"), at(0, 7, "Name"), at(1, 7, "Ref"), at(0, 8, "Carol White"),
        at(1, 8, "103")},
       {"person_name/tabular/redact:Alice Smith", "person_name/tabular/redact:Bob Jones",
        "person_name/tabular/redact:Carol White"}},
      {"ANameColumnOfIdentifiersIsNoNameColumn",
       {at(0, 0, "Name"), at(1, 0, "Description"), at(0, 1, "na.rm"), at(1, 1, "drop missing values"), at(0, 2, "trim"),
        at(1, 2, "share trimmed"), at(0, 3, "Formula"), at(1, 3, "a model")},
       {}},
      {"AFormsLabelledAddress",
       {line(0, "Home address: 12 High Street, Leeds LS1 4AP"), line(2, "Address: see overleaf"),
        line(4, "Email address: jo.smith@example.com")},
       {"address/labelled/redact:12 High Street, Leeds LS1 4AP", "email/personal/redact:jo.smith@example.com"}},
      {"AnEventDateBelowTheTableIsNoBirthDate",
       {at(0, 0, "Full Name"), at(1, 0, "Date of Birth"), at(0, 1, "Alice Smith"), at(1, 1, "01/02/1980"),
        at(0, 2, "Card issued:"), at(1, 2, "02/09/2024")},
       {"person_name/tabular/redact:Alice Smith", "dob/tabular/redact:01/02/1980"}},
  };
}

// Identifiers, read from the words like every other finding: a letter's
// numbers, bank details in a table's cells under their labels, a card, and
// an address in a log line (left for the operator).
std::vector<Case> identifier_cases() {
  // all_passes does not switch identifiers on, so a case that expects them has to do it here.
  auto on = [](PiiOptions& o) { o.detect_identifiers = true; };
  // Shared by two cases that differ in nothing but the switch, so the empty result of the second
  // shows that no other pass reports these numbers. The NHS number has a valid check digit: its
  // weighted sum is 299, which leaves 2 modulo 11, and 11 - 2 = 9, the last digit. Keep that true
  // when changing it. Row 2 stays blank to set the bank table apart.
  const std::vector<TextItem> letter = {line(0, "National Insurance number: AB123456C"),
                                        line(1, "NHS number: 943 476 5919"),
                                        at(0, 3, "Sort code"),
                                        at(1, 3, "Account number"),
                                        at(0, 4, "20-00-00"),
                                        at(1, 4, "12345678")};
  // The card number also passes its check: the Luhn sum of 4111 1111 1111 1111 is 30, a multiple
  // of 10. The network address is expected as keep, since it is reported without being marked for
  // redaction.
  return {
      {"ALettersIdentifiers",
       letter,
       {"national_insurance/uk_nino/redact:AB123456C", "nhs_number/nhs_number/redact:943 476 5919",
        "bank_account/uk_sort_code/redact:20-00-00", "bank_account/uk_account_number/redact:12345678"},
       on},
      {"IdentifiersOnlyWhenAsked", letter, {}},
      {"ACardAndAnAddressInALogLine",
       {line(0, "Card 4111 1111 1111 1111 was declined"), line(1, "2024-03-01 12:00:01 login from 192.168.10.20")},
       {"payment_card/payment_card/redact:4111 1111 1111 1111", "ip_address/ipv4/keep:192.168.10.20"},
       on},
  };
}

// Googletest builds a new fixture object for each test, so the folder and the engine are not
// shared between tests. The derived fixtures inherit SetUp and rely on it having run before they
// use the engine.
class PersonalData : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything is rendered, so that the render log goes into the test's own folder.
    engine::set_render_log_folder(dir.path() / "v");
    ocr->prepare();
  }

  // One page per case, as text and as a scan; every case checked on both.
  void run(const std::vector<Case>& cases) {
    // Both documents are filled in step, one page per case in the same order. That pairing is what
    // lets a single page number stand for the same case in either file.
    fixtures::DocSpec text, scan;
    for (const Case& c : cases) {
      PageSpec t, s;
      // The same items go into the text layer of one page and into the picture of the other. The
      // scanned page gets no text of its own, so its words can come from nowhere but OCR.
      t.text = c.items;
      s.image = c.items;
      text.pages.push_back(t);
      scan.pages.push_back(s);
    }
    const fs::path text_pdf = dir.path() / "text.pdf", scan_pdf = dir.path() / "scan.pdf";
    fixtures::write_pdf(text_pdf, text);
    fixtures::write_pdf(scan_pdf, scan);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // Built afresh for each case, so that one case's allow-list or switched-off pass cannot leak
      // into the next.
      PiiOptions o = all_passes();
      // Runs after the defaults are in place, which gives the case the last word on every option
      // it touches.
      c.options(o);
      // The options are handed over at construction, so a changed set needs a new detector. The
      // engine is the fixture's own and is reused across the cases.
      PIIDetector d(o, ocr);
      std::vector<std::string> expected = c.expected;
      // The expected lists are written in reading order for the person editing them, so a copy is
      // sorted to match what described returns.
      std::sort(expected.begin(), expected.end());
      // Pages count from 1 and cases from 0: the first case is on page 1.
      const int page = static_cast<int>(i + 1);
      PagePIIResult from_text = d.detect_in_page(text_pdf, page);
      // Confirms which route was taken. Without this check and its counterpart for the scan, both
      // readings could come from the same source and the comparison would prove nothing.
      EXPECT_TRUE(from_text.has_text_layer) << c.name;
      EXPECT_EQ(described(from_text.matches), expected) << c.name << " (text layer)";
      // Leaves out the scan and the box comparison, but the text layer has been checked by now.
      if (!c.ocr) continue;
      PagePIIResult from_scan = d.detect_in_page(scan_pdf, page);
      EXPECT_FALSE(from_scan.has_text_layer) << c.name;
      // The scan is held to the very same strings, so a single misread character fails the case.
      // Wording for a new case has to be something OCR reads exactly at this type size.
      EXPECT_EQ(described(from_scan.matches), expected) << c.name << " (scan)";
      expect_boxes_agree(from_text, from_scan, c.name);
    }
  }

  // The scan's boxes sit where the text layer's are: each scanned finding
  // overlaps the same finding from the text layer by at least half.
  static void expect_boxes_agree(const PagePIIResult& text, const PagePIIResult& scan, const std::string& name) {
    // Goes through the scan's findings alone. One that the scan missed is not noticed here, but
    // the comparison of the strings in run has reported it already.
    for (const auto& s : scan.matches) {
      if (!s.bbox) continue;
      // Starting from zero means that a scanned finding with no boxed counterpart in the text
      // layer fails the check below instead of being passed over.
      double best = 0;
      for (const auto& t : text.matches) {
        // Several findings on a page may have the same description, so each of them is tried and
        // the best overlap counts.
        if (describe(t) != describe(s) || !t.bbox) continue;
        const auto& a = *s.bbox;
        const auto& b = *t.bbox;
        // The shared width is the smaller right edge minus the larger left edge, and it is zero or
        // negative when the boxes do not meet. The height works the same way.
        const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
        const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
        // Has to come before the multiplication: boxes apart in both directions give two negative
        // numbers, whose product would look like a real overlap.
        if (w <= 0 || h <= 0) continue;
        const double inter = w * h;
        // The measure is shared area over combined area, which is stricter than half of either
        // box. Two boxes of 90 by 40 shifted sideways by 30 share 2400 of a combined 4800 and just
        // pass with 0.5. Shifted by 45 they share half of each box, 1800 of 5400, and fail with
        // 0.33.
        best = std::max(best, inter / static_cast<double>(a.width * a.height + b.width * b.height - inter));
      }
      EXPECT_GE(best, 0.5) << name << ": " << describe(s);
    }
  }

  testing::TempDir dir;
  // Held by shared pointer because it is handed to each detector the tests build, as well as to
  // available_detectors. It has to be prepared once, in SetUp, and not again for each detector.
  std::shared_ptr<OcrEngine> ocr = std::make_shared<OcrEngine>();
};

TEST_F(PersonalData, VerdictsOfAddressesAndNumbers) { run(personal_data_cases()); }

TEST_F(PersonalData, NamesDatesOfBirthAndAddressesInTables) { run(table_cases()); }

TEST_F(PersonalData, LookalikesAndTheEdgesOfTables) { run(precision_cases()); }

TEST_F(PersonalData, IdentifiersOnALetter) { run(identifier_cases()); }

// Boxes from the text layer, against the words the page drew.
class PersonalDataBoxes : public PersonalData {
 protected:
  // Draws the items as a text page in a new file and runs the passes of all_passes on it. A caller
  // that passes a vector also gets the page's words, to compare the boxes with. The vector is
  // overwritten, so references taken from an earlier call must not be used afterwards.
  PagePIIResult scan_page(const std::vector<TextItem>& items, std::vector<TextBlock>* words = nullptr) {
    // The counter gives each call its own file, so a second page in the same test does not replace
    // the first.
    const fs::path pdf = dir.path() / ("page" + std::to_string(++n_) + ".pdf");
    PageSpec p;
    p.text = items;
    fixtures::write_pdf(pdf, {{p}, "", "", ""});
    // The resolution has to be the one the detector's boxes are in, because the tests below
    // compare the two coordinates for equality.
    if (words) *words = text_layer_blocks(pdf, 1, 300);
    return PIIDetector(all_passes(), ocr).detect_in_page(pdf, 1);
  }
  // Matches a whole word exactly, punctuation included: "Mobile:" is found, "Mobile" is not. With
  // repeated words the first one is returned. The reference points into the caller's vector and
  // lasts as long as that vector is unchanged.
  static const TextBlock& word(const std::vector<TextBlock>& words, const std::string& text) {
    auto it = std::find_if(words.begin(), words.end(), [&](const TextBlock& w) { return w.text == text; });
    // Throwing ends the test with the missing word in the message, where returning would
    // dereference the end iterator.
    if (it == words.end()) throw std::runtime_error("no word " + text);
    return *it;
  }
  int n_ = 0;
};

TEST_F(PersonalDataBoxes, AnExtensionHasATightUnpaddedBox) {
  std::vector<TextBlock> words;
  PagePIIResult r = scan_page({line(0, "Telephone 020 7946 0018 ext 4421")}, &words);
  // Looked up by its text because the telephone number before it is reported under the same type
  // and classification.
  auto it = std::find_if(r.matches.begin(), r.matches.end(), [](const auto& m) { return m.text == "ext 4421"; });
  ASSERT_NE(it, r.matches.end());
  const TextBlock& ext = word(words, "ext");
  const TextBlock& digits = word(words, "4421");
  // Exact equality on all four sides: the box starts where "ext" starts, ends where "4421" ends,
  // and takes the higher top and lower bottom of the two words. One pixel of padding would fail
  // here.
  EXPECT_EQ(it->bbox->x, ext.x);
  EXPECT_EQ(it->bbox->x + it->bbox->width, digits.right());
  EXPECT_EQ(it->bbox->y, std::min(ext.y, digits.y));
  EXPECT_EQ(it->bbox->y + it->bbox->height, std::max(ext.bottom(), digits.bottom()));
}

TEST_F(PersonalDataBoxes, ANumberIsBoxedWithoutItsLabelAndRedactionBoxesFollowTheVerdicts) {
  std::vector<TextBlock> words;
  PagePIIResult r = scan_page({line(0, "Mobile: 07911 123456"), line(2, "Write to info@acme.co.uk")}, &words);
  // An assertion and not an expectation, because the lines below index both elements.
  ASSERT_EQ(r.matches.size(), 2u);
  const auto& phone = r.matches[1];  // e-mail first: pass order
  EXPECT_EQ(r.matches[0].pii_type, "email");
  ASSERT_TRUE(phone.bbox);
  // Unlike the extension, this box may be slightly larger than its digits, so the checks are
  // inequalities. It must cover "07911" through "123456" and must stay clear of the label to the
  // left.
  EXPECT_GT(phone.bbox->x, word(words, "Mobile:").right());
  EXPECT_LE(phone.bbox->x, word(words, "07911").x);
  EXPECT_GE(phone.bbox->x + phone.bbox->width, word(words, "123456").right());
  // Only the mobile is to be redacted; the role address is kept.
  ASSERT_EQ(r.redaction_count(), 1u);
  // The kept address comes first among the matches but has no redaction box, so index 0 here
  // belongs to matches[1].
  EXPECT_EQ(r.redaction_boxes[0].x, phone.bbox->x);
}

TEST_F(PersonalDataBoxes, TableValuesAreBoxedByTheirCellsAndDelimitedFieldsByTheirShare) {
  std::vector<TextBlock> words;
  PagePIIResult r = scan_page({at(0, 0, "Full Name"), at(1, 0, "Date of Birth"), at(0, 1, "Alice Smith"),
                               at(1, 1, "01/02/1980"), at(0, 2, "Bob Jones"), at(1, 2, "03/04/1975")},
                              &words);
  auto name = std::find_if(r.matches.begin(), r.matches.end(), [](const auto& m) { return m.text == "Alice Smith"; });
  ASSERT_NE(name, r.matches.end());
  // A cell of two words gets one box, from the left edge of the first to the right edge of the
  // last.
  EXPECT_EQ(name->bbox->x, word(words, "Alice").x);
  EXPECT_EQ(name->bbox->x + name->bbox->width, word(words, "Smith").right());

  // This call refills words. The checks on the first table have to be finished before it.
  r = scan_page({line(0, "name,dob,postcode"), line(1, "Alice,01/02/1980,LS14AP"), line(2, "Bob,03/04/1975,M11AE"),
                 line(4, "Export of the member list ends here")},
                &words);
  // Without spaces the whole line is a single word on the text layer, so a field has no box of its
  // own and its position has to be worked out from its characters.
  const TextBlock& row = word(words, "Alice,01/02/1980,LS14AP");
  auto alice = std::find_if(r.matches.begin(), r.matches.end(), [](const auto& m) { return m.text == "Alice"; });
  auto dob = std::find_if(r.matches.begin(), r.matches.end(), [](const auto& m) { return m.text == "01/02/1980"; });
  ASSERT_NE(alice, r.matches.end());
  ASSERT_NE(dob, r.matches.end());
  // "Alice" is the first 5 of 23 characters; the date starts after 6.
  EXPECT_EQ(alice->bbox->x, row.x);
  // Multiplying first matters, since 5 / 23 is zero in whole numbers. With a row 460 pixels wide
  // the name gets 460 * 5 / 23 = 100 pixels, and the date starts 460 * 6 / 23 = 120 pixels in,
  // after the comma.
  EXPECT_EQ(alice->bbox->width, row.width * 5 / 23);
  EXPECT_EQ(dob->bbox->x, row.x + row.width * 6 / 23);
}

TEST(PersonalDataVerdicts, EmailRules) {
  PiiOptions o;
  o.email_address_allowlist = {" Subject@Home.org ", ""};
  o.email_allowlist_domains = {"council.gov.uk"};
  // No engine is passed, because classifying an address needs the options and no page.
  PIIDetector d(o);
  struct {
    const char* address;
    const char* classification;
  } cases[] = {
      {"subject@home.org", "organisational"},      {"SUBJECT@HOME.ORG", "organisational"},
      {"anyone@council.gov.uk", "organisational"}, {"info@anywhere.com", "organisational"},
      {"Info@anywhere.com", "organisational"},     {"info.team@anywhere.com", "personal"},
      {"data.protection@x.org", "organisational"}, {"jane@anywhere.com", "personal"},
  };
  // The table shows that a role has to fill the whole part before the @: info is a role and
  // info.team is not, though data.protection is one despite its dot.
  for (const auto& c : cases) EXPECT_EQ(d.classify_email(c.address).first, c.classification) << c.address;
}

TEST(PersonalDataVerdicts, PersonalNameTest) {
  struct {
    const char* text;
    bool name;
  } cases[] = {
      {"Mr Smith", true},
      {"Dr. J. Watson", true},
      {"Jane Austen", true},
      {"J. R. Hartley", true},
      {"Customer Services", false},
      {"Head Office", false},
      {"Telephone", false},
      {"London Office Switchboard", false},
      {"Reception Desk Jane Austen", true},
  };
  // Capitals alone do not make a name: "London Office Switchboard" is refused. Words of that kind
  // do not rule a name out either, as the last row still finds the name behind "Reception Desk".
  for (const auto& c : cases) EXPECT_EQ(contains_personal_name(c.text), c.name) << c.text;
}

TEST(TableHeuristics, NameShapeAndVote) {
  struct {
    const char* text;
    bool name;
  } cases[] = {
      {"J. O'Brien", true}, {"Anne-Marie Duval", true}, {"José Núñez", true},  {"N/A", false},
      {"Pending", false},   {"Year 7", false},          {"J.", false},         {"A B C D E F", false},
      {"", false},          {"Smith & Co", false},      {"O\u2019Neil", true}, {"YES", false},
  };
  // Covers accented letters, hyphens and both forms of apostrophe, straight and U+2019. A lone
  // initial, a word with a digit and a run of six single letters are refused.
  for (const auto& c : cases) EXPECT_EQ(looks_like_a_name(c.text), c.name) << c.text;
  // Empty cells do not count: here two of three filled values look like names, which passes. In
  // the next line it is one of three, which does not.
  EXPECT_TRUE(passes_name_vote({"Alice Smith", "Year 7", "", "Bob"}));
  EXPECT_FALSE(passes_name_vote({"Alice Smith", "Year 7", "Year 8"}));
  EXPECT_FALSE(passes_name_vote({"Alice Smith", ""}));  // one populated value is not a column
}

// What a name column's values must read as: labels, headings, sentences,
// identifiers and words that are never names are not taken.
TEST(TableHeuristics, WhatReadsAsAName) {
  struct {
    const char* text;
    bool name;
  } cases[] = {
      {"Margaret Ellison", true},
      {"SMITH, Anne", true},
      {"Ludwig van Beethoven", true},
      {"J. O'Brien", true},
      {"Cllr Susan Hartley", true},
      {"José Núñez", true},
      {"Jo Bloggs (Chair)", true},
      {"Home address:", false},
      {"Signature:", false},
      {"Office use only", false},
      {"Details", false},
      {"Human Resources", false},
      {"Daughter", false},
      {"na.rm", false},
      {"accounts were in order.", false},
      {"None.", false},
      {"Flat 2", false},
      {"J.", false},
      {"Any Other Business", false},
      {"Alice Smith Bob Jones Carol White", false},
  };
  // Small words within a name, a surname written first with a comma and a role in brackets are
  // accepted. A colon or full stop at the end marks a label or a sentence. Six name-like words in
  // a row are refused too, since they are several people run together.
  for (const auto& c : cases) EXPECT_EQ(reads_as_a_name(c.text), c.name) << c.text;
}

TEST(TableHeuristics, HeaderTests) {
  // Spaces around the header and a closing colon must not prevent a match.
  EXPECT_TRUE(matches_header(" Full Name: ", HeaderPatterns::strong_name()));
  EXPECT_TRUE(matches_header("Student's name", HeaderPatterns::strong_name()));
  EXPECT_FALSE(matches_header("Name of school", HeaderPatterns::strong_name()));
  EXPECT_FALSE(matches_header("User names", HeaderPatterns::strong_name()));
  // A header of nothing but punctuation must not count as a name column.
  EXPECT_FALSE(matches_header(":", HeaderPatterns::strong_name()));
  EXPECT_TRUE(matches_header("Address line 2", HeaderPatterns::strong_address()));
  // Tested against the weak patterns, the ones a plain address header would fall under, so an IP
  // address column does not even get as far as the postcode test.
  EXPECT_FALSE(matches_header("IP address", HeaderPatterns::weak_address()));
}

TEST(TableHeuristics, DelimiterNeedsTwoRowsWithTheSameCount) {
  auto rows_of = [](std::vector<std::string> lines) {
    std::vector<std::vector<TextBlock>> rows;
    int64_t y = 0;
    // Each line becomes a row with a single block at x 0, 230 wide. The assignment inside the
    // initialiser moves y on before it is used, so the rows sit at 100, 200 and so on.
    for (const auto& l : lines) rows.push_back({TextBlock{l, 0, y += 100, 230, 50, 1, {}, {}}});
    return rows;
  };
  EXPECT_EQ(find_delimiter(rows_of({"a,b,c", "d,e,f"})), std::optional<char>(','));
  // Two commas in one row and one in the other: no count occurs twice, so there is no delimiter.
  EXPECT_EQ(find_delimiter(rows_of({"a,b,c", "d,e"})), std::nullopt);
  // The commas number 2, 1 and 0 and never agree, while each row has exactly one semicolon.
  // Agreement between rows decides, not which character is more frequent or comes first.
  EXPECT_EQ(find_delimiter(rows_of({"a,b,c;d", "e;f,g", "x;y"})), std::optional<char>(';'));
  EXPECT_EQ(find_delimiter(rows_of({"a|b", "c|d"})), std::optional<char>('|'));
  // Empty fields keep their place.
  auto fields = field_rows(rows_of({"a,,c", "d,e,f"}), ',');
  // The size is asserted before the fields are indexed. Dropping the empty field would leave two
  // and shift the last value into the wrong column.
  ASSERT_EQ(fields[0].size(), 3u);
  EXPECT_EQ(fields[0][1].text, "");
  EXPECT_EQ(fields[0][2].text, "c");
  // "c" is at offset 3 of the 4 characters in "a,,c", so its box starts at 230 * 3 / 4 = 172,
  // rounded down.
  EXPECT_EQ(fields[0][2].x, 230 * 3 / 4);
}

// Adds nothing to the fixture and just gives the tests of whole documents and of the adapter a
// suite name of their own.
class PersonalDataDocument : public PersonalData {};

TEST_F(PersonalDataDocument, EveryPageIsScannedAndAnUnreadableFileFails) {
  const fs::path pdf = dir.path() / "doc.pdf";
  PageSpec one, two, three;
  one.text = {line(0, "Mobile 07911 123456 and jane.doe@example.com")};
  two.text = {line(0, "Nothing personal on this page at all")};
  three.text = {line(0, "Please call 07912 345678 after lunch")};
  fixtures::write_pdf(pdf, {{one, two, three}, "", "", ""});
  // No engine is given: each of the three pages has at least five words on its text layer, which
  // is enough to do without OCR. A shorter sentence on a page could change that.
  PIIDetector d(all_passes());
  std::vector<int> heard;
  // Packs both numbers into one, so that page 2 of 3 becomes 23. This stays unambiguous while the
  // document has fewer than ten pages.
  DocumentPIIResult doc = d.scan_document(pdf, [&](int done, int of) { heard.push_back(done * 10 + of); });
  EXPECT_EQ(heard, (std::vector<int>{13, 23, 33}));  // one report per page, as pages done of 3
  EXPECT_EQ(doc.file_name, "doc.pdf");
  EXPECT_EQ(doc.page_count, 3);
  // The page without findings keeps its entry, so the index of a page is its number minus one.
  ASSERT_EQ(doc.pages.size(), 3u);
  EXPECT_EQ(doc.pages[1].matches.size(), 0u);
  // Pages one and three. The total below is three because page one has both a mobile number and a
  // personal address.
  EXPECT_EQ(doc.pages_with_redactions, 2);
  EXPECT_EQ(doc.total_redactions, 3u);

  testing::write_file(dir.path() / "bad.pdf", "not a pdf");
  // The file exists but cannot be parsed. Any exception type will do; what matters is that the
  // scan does not return an empty result that reads as a document without findings.
  EXPECT_ANY_THROW(d.scan_document(dir.path() / "bad.pdf"));
}

}  // namespace
}  // namespace velloran::detector

namespace velloran::detector {
namespace {

// The adapter's slots filled with the real detectors: each finding becomes a
// candidate with its category, pattern id and status.
TEST_F(PersonalDataDocument, TheAdapterTurnsFindingsIntoCandidates) {
  const fs::path pdf = dir.path() / "letter.pdf";
  PageSpec page;
  page.text = {line(0, "Please call my mobile 07912 345678 today"), line(2, "Write to info@acme.co.uk or jo@home.org"),
               line(4, "The portal password: hunter2345 expires soon")};
  fixtures::write_pdf(pdf, {{page}, "", "", ""});
  engine::EngineAdapter adapter({}, available_detectors(ocr));
  engine::DetectionPolicy policy;
  // Signatures are switched off so that the candidates compared below come from the words alone.
  policy.detect_signatures = false;
  policy.detect_pii = true;
  std::vector<engine::PageCandidates> pages = adapter.run_detection(pdf, policy);
  ASSERT_EQ(pages.size(), 1u);
  std::vector<std::string> seen;
  for (const auto& c : pages[0].candidates) {
    // A candidate without a pattern id shows an empty middle part, which makes the comparison fail
    // visibly instead of throwing.
    seen.push_back(std::string(engine::to_string(c.category)) + "/" + c.detection_pattern_id.value_or("") + "/" +
                   std::string(engine::to_string(c.status)) + ":" + c.label);
  }
  std::sort(seen.begin(), seen.end());
  // The verdict decides the status: a value to redact arrives as accepted, and the kept role
  // address arrives as rejected, so it is still listed. The password appears as a credential
  // although the test turns on nothing beyond detect_pii.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "credential/password_labelled/accepted:hunter2345", "email/org_email_domain/rejected:info@acme.co.uk",
                "email/personal_email_domain/accepted:jo@home.org", "phone/uk_mobile/accepted:07912 345678"}));
}

}  // namespace
}  // namespace velloran::detector

namespace velloran::detector {
namespace {

// "+1 805 …" read with the default region GB is labelled as the American
// number it is, not as a UK mobile.
TEST_F(PersonalDataDocument, ANumberIsLabelledByItsOwnRegion) {
  const fs::path pdf = dir.path() / "abroad.pdf";
  PageSpec page;
  // The plus sign carries the country with the number, so the default region applies just to the
  // second one.
  page.text = {line(0, "Our office abroad: +1 805 893 4411"), line(2, "Mobile 07912 345678")};
  fixtures::write_pdf(pdf, {{page}, "", "", ""});
  engine::EngineAdapter adapter({}, available_detectors(ocr));
  engine::DetectionPolicy policy;
  policy.detect_signatures = false;
  policy.detect_pii = true;
  std::vector<engine::PageCandidates> pages = adapter.run_detection(pdf, policy);
  ASSERT_EQ(pages.size(), 1u);
  std::map<std::string, std::string> pattern_of, region_of;
  for (const auto& c : pages[0].candidates) {
    pattern_of[c.label] = c.detection_pattern_id.value_or("");
    // A candidate without the entry reads as an empty string, which is what the number from the
    // default region is expected to give below.
    region_of[c.label] = c.metadata.value("region", "");
  }
  EXPECT_EQ(pattern_of["+1 805 893 4411"], "us_mobile");
  EXPECT_EQ(region_of["+1 805 893 4411"], "US");
  EXPECT_EQ(pattern_of["07912 345678"], "uk_mobile");
  // An absent label would give an empty string here as well, because indexing the map creates the
  // entry. The pattern check on the line above is what proves that the candidate exists.
  EXPECT_EQ(region_of["07912 345678"], "");
}

// Identifiers become candidates of their own categories, on by default; an
// address in a log line waits for the operator.
TEST_F(PersonalDataDocument, IdentifiersBecomeTheirCategoriesCandidates) {
  const fs::path pdf = dir.path() / "ids.pdf";
  PageSpec page;
  page.text = {line(0, "NI number AB 12 34 56 C, card 4111 1111 1111 1111"),
               line(2, "2024-03-01 12:00:01 login from 192.168.10.20")};
  fixtures::write_pdf(pdf, {{page}, "", "", ""});
  engine::EngineAdapter adapter({}, available_detectors(ocr));
  engine::DetectionPolicy policy;
  policy.detect_signatures = false;
  policy.detect_pii = true;
  // Captures the policy by reference, so the second call sees the switch changed in between.
  auto seen = [&] {
    std::vector<std::string> out;
    // The result needs a name: looping over a member of the temporary directly would leave the
    // loop reading freed memory before C++23.
    const std::vector<engine::PageCandidates> pages = adapter.run_detection(pdf, policy);
    for (const auto& c : pages.at(0).candidates) {
      out.push_back(std::string(engine::to_string(c.category)) + "/" + c.detection_pattern_id.value_or("") + "/" +
                    std::string(engine::to_string(c.status)) + ":" + c.label);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The network address is pending, neither accepted nor rejected. A kept finding therefore does
  // not map to one fixed status: the role address in the test of the letter comes out as rejected.
  EXPECT_EQ(seen(), (std::vector<std::string>{"financial_account/payment_card/accepted:4111 1111 1111 1111",
                                              "ip_address/ipv4/pending:192.168.10.20",
                                              "national_id/uk_nino/accepted:AB 12 34 56 C"}));
  policy.detect_identifiers = false;
  // detect_pii is still on, so the empty list shows that all three candidates depended on the
  // identifier switch.
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace velloran::detector
