// People in running text: each cue and each negative on lines of positioned
// words, then the whole corpus of marked letters, e-mails and notes (two of
// them scanned) scored for recall and precision through the detector.
#include "detector/prose_people.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

#include "common/text.h"
#include "detector/pii_detector.h"
#include "fixtures/prose_documents.h"
#include "scanned_pdf_test_base.h"

namespace velloran::detector {
namespace {

// Lines of words 20 pixels high, 40 apart, each character 10 wide.
Rows rows_of(const std::vector<std::string>& lines) {
  Rows rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<TextBlock> row;
    // Every line starts again at x = 100, so the lines share a left margin and read as one block
    // unless a test moves a word itself.
    int64_t x = 100;
    // Splitting on whitespace drops leading and repeated spaces. An indent written into a test
    // line therefore leaves no trace in the boxes, and a test that needs one has to change x
    // afterwards.
    std::istringstream in(lines[i]);
    for (std::string w; in >> w;) {
      // The width counts decoded characters, not bytes, so an accented letter is as wide as a
      // plain one. In "Dear Priya," the first word covers 100 to 140 and the second starts at 150
      // and is 60 wide.
      const int64_t width = 10 * static_cast<int64_t>(utf8_decode(w).size());
      row.push_back({w, x, 100 + 40 * static_cast<int64_t>(i), width, 20, 1, std::nullopt, std::nullopt});
      x += width + 10;
    }
    // A line without words adds no row, but y comes from the line's index, so the lines after it
    // still sit 40 lower for each line passed.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// "redact|keep:text (cue)" per finding, repeats of one text (one per line box) once.
std::vector<std::string> names_in(const std::vector<std::string>& lines) {
  // The list starts empty on each call, so a person named in one case can't help a later case find
  // a name.
  std::vector<NamedPerson> people;
  std::vector<std::string> out;
  for (const auto& m : find_prose_names(rows_of(lines), 1, people)) {
    const std::string d = std::string(m.should_redact ? "redact" : "keep") + ":" + m.text + " (" + m.cue + ")";
    // A linear search instead of a set keeps the findings in the order they were returned, which
    // the expected lists in the tests below depend on.
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

// The whole list of findings is compared, so a surplus name fails a case just as a missed one
// does. The prefix is part of the comparison: a title, salutation, label or relation gives
// "redact", while a listed given name with nothing else to support it gives "keep".
TEST(ProseNames, EachCueFindsTheNameAndOnlyTheName) {
  const struct {
    std::string line;
    // Written in the form names_in returns and in the same order. An empty list means the line
    // must yield nothing at all, not even a name that is kept.
    std::vector<std::string> found;
  } cases[] = {
      {"Dear Mrs A. Okafor,", {"redact:A. Okafor (after Mrs)"}},
      {"I spoke to Dr Tan yesterday.", {"redact:Tan (after Dr)"}},
      {"Statement taken by DC Sarah O'Neill-Hughes at the station.", {"redact:Sarah O'Neill-Hughes (after DC)"}},
      {"Dear Priya,", {"redact:Priya (salutation)"}},
      {"Hi Daniel", {"redact:Daniel (salutation)"}},
      {"Home visit with her son Arjun and his cousin.", {"redact:Arjun (after 'her son')"}},
      {"my neighbour, Daniel Whitcombe of the flat below", {"redact:Daniel Whitcombe (after 'my neighbour')"}},
      {"From: OKAFOR, Adaeze <a.okafor@example.org>", {"redact:OKAFOR, Adaeze (e-mail header)"}},
      {"To: Helen Marsh <h@example.org>; Priya Shah",
       {"redact:Helen Marsh (e-mail header)", "redact:Priya Shah (e-mail header)"}},
      {"Present: Helen Marsh (Housing Officer), Kwame Mensah",
       {"redact:Helen Marsh (minutes header)", "redact:Kwame Mensah (minutes header)"}},
      {"On Mon, 13 May 2024 at 16:40, Helen Marsh <h@example.org> wrote:", {"redact:Helen Marsh (e-mail header)"}},
      {"The file was passed to Tomasz Nowak last week.", {"keep:Tomasz Nowak (listed given name)"}},
      {"Mrs Okafor's daughter called.", {"redact:Okafor (after Mrs)"}},
      {"PC 4471 Jones attended.", {"redact:Jones (after PC)"}},
      {"Caller: Mrs Janet Price (mother of Kyle Price, aged 15)",
       {"redact:Janet Price (after Mrs)", "redact:Kyle Price (after 'mother of')"}},
      {"Spoke with: Lisa Chambers, Duty Social Worker", {"redact:Lisa Chambers (minutes header)"}},
      // A given name of the many languages' lists (not the curated one).
      {"Kyle Dempsey joined later.", {"keep:Kyle Dempsey (listed given name)"}},
      {"Ahmed Khan (your key worker) is on leave.", {"redact:Ahmed Khan (described in brackets)"}},
      {"Pupil: Oliver James Thornton Year: 9 Form: 9B", {"redact:Oliver James Thornton (labelled name)"}},
      {"Parent/Carer: Mrs Sarah Thornton, 42 Maple Crescent, Northwick", {"redact:Sarah Thornton (after Mrs)"}},
      {"Key worker: Precious Mbeki", {"redact:Precious Mbeki (labelled name)"}},
      {"Handled by: Gemma Wright, Information Governance Officer", {"redact:Gemma Wright (minutes header)"}},
      {"I, Chloe Barnes, of 3 Rectory Lane, will say as follows:", {"redact:Chloe Barnes (a statement's maker)"}},
      {"His brother-in-law Imran Qureshi called.", {"redact:Imran Qureshi (after 'his brother-in-law')"}},
      {"Child's school: Oakfield Primary", {}},
      {"He pushed another pupil (Ryan Mitchell) in the canteen.", {"redact:Ryan Mitchell (after 'pupil')"}},
      {"Support for one child (Year 9) was agreed.", {}},
      {"He said his mum's boyfriend, Craig, shouts.", {"redact:Craig (after 'mum's boyfriend')"}},
      {"Tomasz Nowak (2019) wrote the guide.", {"keep:Tomasz Nowak (listed given name)"}},
      {"Ms Kaur's daughter Jasmine attends.", {"redact:Kaur (after Ms)", "redact:Jasmine (after 'Kaur's daughter')"}},
      {"The caretaker, Bartholomew Quigley, confirmed it.", {"redact:Bartholomew Quigley (after 'the caretaker')"}},
      {"We wrote to the tenant Priya Shah.", {"redact:Priya Shah (after 'the tenant')"}},
      {"I told the school nurse Joanne Pike.", {"redact:Joanne Pike (after 'the school nurse')"}},
      {"Ask the duty social worker, Lisa Chambers, today.", {"redact:Lisa Chambers (after 'the duty social worker')"}},
      {"Ask the duty social worker Tomorrow Team.", {}},
      // Negatives: organisations, places, greetings to no one, words that are names.
      {"Dear Sir or Madam,", {}},
      {"Dear Colleague,", {}},
      {"Please ask Northwick Borough Council for the form.", {}},
      {"Arjun attends St Mary's Primary School.", {"keep:Arjun (listed given name)"}},
      {"Meet at the Mill Road car park in May.", {}},
      {"Will the surveyor call back? Mark the date. Hope so.", {}},
      {"Cc: Repairs Team <repairs@example.org>", {}},
      {"To: Housing Options <housing@example.org>", {}},
      {"The tenant Portal is closed; the caretaker Rota changed.", {}},
      {"Hello World", {}},
      {"Grace Lane is closed.", {}},
  };
  // Each line is read alone, so its cue has to be on that line. EXPECT lets the remaining cases
  // run after a failure, and the line is printed to tell which one it was.
  for (const auto& c : cases) EXPECT_EQ(names_in({c.line}), c.found) << c.line;
}

TEST(ProseNames, TheLineAfterASignOffIsTheWriterNotTheirJobTitle) {
  // "Housing Officer" is also two capitalised words under a sign-off. Comparing the full list
  // shows that the signature ends with the line that holds the name.
  EXPECT_EQ(names_in({"Yours sincerely,", "Helen Marsh", "Housing Officer"}),
            std::vector<std::string>{"redact:Helen Marsh (after the sign-off)"});
  // The writer may also follow the sign-off on the same line, after the comma.
  EXPECT_EQ(names_in({"Kind regards, Priya"}), std::vector<std::string>{"redact:Priya (after the sign-off)"});
  // A sentence after the sign-off is not a signature.
  EXPECT_EQ(names_in({"Thanks,", "Please call the office tomorrow"}), std::vector<std::string>{});
}

TEST(ProseNames, ANameTheLineEndsInsideCarriesOnTheNextLine) {
  // The title is the last word of its line, so the name lies wholly on the next line and comes
  // back as one finding.
  EXPECT_EQ(names_in({"I spoke to Mrs", "Okafor about the repair."}),
            std::vector<std::string>{"redact:Okafor (after Mrs)"});
  // Here the name itself is split, and each line's part is a finding of its own. Both carry the
  // cue from the first line, although "Whitcombe" has no title beside it.
  EXPECT_EQ(names_in({"I spoke to Mr Daniel", "Whitcombe of the flat below."}),
            (std::vector<std::string>{"redact:Daniel (after Mr)", "redact:Whitcombe (after Mr)"}));
  EXPECT_EQ(names_in({"We met her son", "Arjun at school."}),
            std::vector<std::string>{"redact:Arjun (after 'her son')"});
  // A name that ends its line with a stop is whole; the next line is not part of it.
  EXPECT_EQ(names_in({"I wrote to Mr Whitcombe.", "Northwick Council replied."}),
            std::vector<std::string>{"redact:Whitcombe (after Mr)"});
  // No stop closes the first line here, so the capital on "Yesterday" is the only sign that the
  // name might go on, and that must not be enough.
  EXPECT_EQ(names_in({"I wrote to Mr Whitcombe", "Yesterday he replied."}),
            std::vector<std::string>{"redact:Whitcombe (after Mr)"});
}

TEST(ProseNames, OtherMentionsOfSomeoneNamedWithACueAreFoundAndSharedFirstNamesAreNot) {
  // This list carries what page 1 established over to page 2: find_prose_names adds the people it
  // finds, and find_mentions then looks for them.
  std::vector<NamedPerson> people;
  const Rows first = rows_of({"Dear Mrs Adaeze Okafor,", "I met Mr Wei Chen and Mrs Wei Lam."});
  const auto found = find_prose_names(first, 1, people);
  // "Adaeze" fits one known person and is followed. "Wei" fits both Wei Chen and Wei Lam, so it
  // can't be tied to either and is left out. A bare surname, as in "Okafor alone", isn't taken as
  // a mention.
  const Rows later = rows_of({"A. Okafor and Adaeze came; Adaeze Okafor signed.", "Wei was late.", "Okafor alone."});
  std::vector<std::string> mentions;
  for (const auto& m : find_mentions(later, 2, people, {})) mentions.push_back(m.text + " (" + m.cue + ")");
  // The page in the cue is the one where the person was first named (1), not the one being read
  // (2).
  EXPECT_EQ(mentions, (std::vector<std::string>{"A. Okafor (also named on page 1)", "Adaeze (also named on page 1)",
                                                "Adaeze Okafor (also named on page 1)"}));
}

TEST(ProseNames, APersonAnotherDocumentNamesIsFollowedOnlyWhereThisOneNamesThemInFull) {
  // A person is given as the words of the name, the page and the document that named them. The
  // last two reappear in the cue of a mention found elsewhere.
  NamedPerson okafor{{"Adaeze", "Okafor"}, 2, "letter.pdf"};
  NamedPerson alone{{"Priya"}, 1, "notes.pdf"};
  // named_in_full returns the joined names of those it found in full, so the lookup has to use the
  // same joined form, here "Adaeze Okafor".
  auto in_full = [](const std::vector<std::string>& lines, const NamedPerson& p) {
    return named_in_full(rows_of(lines), {p}).count(joined_words(p.words)) > 0;
  };
  // An initial with the surname counts as the full name.
  EXPECT_TRUE(in_full({"Copy to A. Okafor."}, okafor));
  EXPECT_TRUE(in_full({"Adaeze Okafor rang."}, okafor));
  // Both words are on the line, but apart, and the second belongs to a road. Finding each word
  // somewhere is not enough.
  EXPECT_FALSE(in_full({"Adaeze rang about Okafor Road."}, okafor));
  EXPECT_FALSE(in_full({"Priya rang."}, alone));  // a given name alone is never enough
  // One reading for several people: only the one named in full.
  EXPECT_EQ(named_in_full(rows_of({"Adaeze Okafor and Wei rang."}), {okafor, NamedPerson{{"Wei", "Chen"}, 1, "x.pdf"}}),
            std::set<std::string>{"Adaeze Okafor"});
  std::vector<std::string> mentions;
  // Once the full name has been read, the first name on its own is followed as well, and both
  // findings say which document named the person.
  for (const auto& m : find_mentions(rows_of({"Adaeze Okafor rang; Adaeze will call."}), 1, {okafor}, {}))
    mentions.push_back(m.text + " (" + m.cue + ") in " + m.named_in);
  EXPECT_EQ(mentions, (std::vector<std::string>{"Adaeze Okafor (also named in letter.pdf, page 2) in letter.pdf",
                                                "Adaeze (also named in letter.pdf, page 2) in letter.pdf"}));
}

TEST(ProseNames, ANameWrappedAtAHyphenIsReadWholeAndBoxedOnBothLines) {
  PiiOptions o;
  o.detect_person_name = o.detect_address = true;
  const PIIDetector detector(o);
  std::vector<TextBlock> blocks;
  // The rows are flattened into one list, as scan_blocks takes it. Which line a word came from can
  // then be told only by its position.
  for (const auto& row : rows_of({"Statement of Mrs Carolyn Smithson-", "Whitworth, taken at home."}))
    blocks.insert(blocks.end(), row.begin(), row.end());
  std::set<std::string> texts;
  std::set<int64_t> tops;
  for (const auto& m : detector.scan_blocks(blocks, 1).matches) {
    if (m.pii_type != "person_name") continue;
    // A finding that is kept gets a suffix, so it can't pass for the redacted name expected below.
    texts.insert(m.text + (m.should_redact ? "" : " (kept)"));
    tops.insert(m.bbox->y);
  }
  // The two parts are joined at the hyphen without a space, and both boxes carry the whole name,
  // which is why the set holds a single text.
  EXPECT_EQ(texts, std::set<std::string>{"Carolyn Smithson-Whitworth"});
  // The two rows lie at y = 100 and y = 140. One box drawn across both lines would leave only one
  // top.
  EXPECT_EQ(tops.size(), 2u);  // one box on each line
}

// The line above or the words before an address decide whose it is: a named person or "your
// neighbour" gives "redact", while "our office" or a health centre's name gives "keep". A date
// followed by a road name, as in "2 June at the Mill Road car park", is no address.
TEST(ProseAddresses, StreetLinesAndBlocksArePeoplesUnlessAnOrganisationsOwn) {
  const Rows rows =
      rows_of({"Mrs A. Okafor", "Flat 3, 27 Mill Road", "Northwick", "NW2 7QT",
               "I spoke to your neighbour of 14 Alder Close, who agreed.",
               "Please write to our office at 1 Civic Way, Northwick.", "We meet on 2 June at the Mill Road car park.",
               "Re: Mr Jakub Kowalski, 9 Elm Grove, Leeds", "They moved to 14 Church View and then 2 Park Lane.",
               "Northwick Health Centre", "12 Park Lane, Northwick NW1 3XY"});
  std::vector<std::string> found;
  for (const auto& m : find_prose_addresses(rows, 1)) {
    const std::string d = std::string(m.should_redact ? "redact" : "keep") + ":" + m.text;
    // An address that runs over several lines comes back once per line with the same full text, so
    // repeats are dropped while the order found is kept.
    if (std::find(found.begin(), found.end(), d) == found.end()) found.push_back(d);
  }
  // The first address joins three lines with commas and leaves out the name above it. Two
  // addresses in one sentence stay separate, each ending before the words that follow it.
  EXPECT_EQ(found, (std::vector<std::string>{"redact:Flat 3, 27 Mill Road, Northwick, NW2 7QT", "redact:14 Alder Close",
                                             "keep:1 Civic Way, Northwick", "redact:9 Elm Grove, Leeds",
                                             "redact:14 Church View", "redact:2 Park Lane",
                                             "keep:12 Park Lane, Northwick NW1 3XY"}));
}

TEST(ProseAddresses, ASignedOffWritersAddressIsTheirsWhateverTheSentenceAboveSays) {
  // The sentence above mentions a housing office, which could make the address look like an
  // organisation's. The sign-off and the writer's name stand between them, and the nearer lines
  // must win.
  const Rows rows = rows_of({"I have spoken to Gary at the housing office twice about it.", "Regards", "Dan Whitcombe",
                             "14 Alder Close", "Northwick NW2 7QT"});
  std::set<std::string> found;
  for (const auto& m : find_prose_addresses(rows, 1)) found.insert((m.should_redact ? "redact:" : "keep:") + m.text);
  // Under a sign-off the writer's name is part of the address text, unlike in the block under "Mrs
  // A. Okafor" above.
  EXPECT_EQ(found, std::set<std::string>{"redact:Dan Whitcombe, 14 Alder Close, Northwick NW2 7QT"});
}

TEST(ProseAddresses, MarkupAndCodeAreNoAddress) {
  // The same block shape as an address, but a line of it is markup.
  EXPECT_TRUE(find_prose_addresses(rows_of({"49 \\DeclareErrorFont{OT1}{cmr}", "Mill Lane", "LS6 2AB"}), 1).empty());
  // The same three-line shape with an ordinary street on top is found, so it is the markup that
  // rules out the first block and not its layout.
  EXPECT_FALSE(find_prose_addresses(rows_of({"49 Kings Road", "Mill Lane", "LS6 2AB"}), 1).empty());
}

TEST(ProseAddresses, AStreetASentenceCarriesOntoItsNextLineIsReadWholeAndBoxedLineByLine) {
  const struct {
    std::vector<std::string> lines;
    // A bare text must be redacted; an organisation's address that must be kept is written with
    // "keep:" in front.
    std::string found;  // "" for none
    // There is one box for each line the address touches, so a street carried over a line end
    // needs two.
    size_t boxes;
  } cases[] = {
      {{"I spoke to your neighbour of 14 Alder", "Close, Leeds LS6 2AB, who agreed to help."},
       "14 Alder Close, Leeds LS6 2AB",
       2},
      {{"The tenant moved to Flat 3, 27", "Mill Road in May."}, "Flat 3, 27 Mill Road", 2},
      {{"Please write to our office at 1 Civic", "Way, Northwick."}, "keep:1 Civic Way, Northwick", 2},
      // A street wholly on its line stays that line's; the next line is not dragged in.
      {{"She lives at 9 Elm Grove", "Road safety was discussed."}, "9 Elm Grove", 1},
      // A new block (indented) does not carry the sentence on.
      {{"Page 14 Alder", "      Close the file."}, "", 0},
  };
  for (const auto& c : cases) {
    Rows rows = rows_of(c.lines);
    // rows_of has dropped the leading spaces, so the indent is made here by moving the second
    // line's first word from x = 100 to x = 300.
    if (c.lines[1].starts_with(" ")) rows[1][0].x += 200;
    std::set<std::string> texts;
    size_t boxes = 0;
    for (const auto& m : find_prose_addresses(rows, 1)) {
      // Every box of one address carries its full text, so the set shrinks to one entry while the
      // counter goes on counting boxes.
      texts.insert(m.should_redact ? m.text : "keep:" + m.text);
      ++boxes;
    }
    // More than one text would mean that the two lines were read as separate pieces instead of one
    // address.
    EXPECT_EQ(texts.size(), c.found.empty() ? 0u : 1u) << c.lines[0];
    // An empty set has no first element to compare. If a text was expected, the size check above
    // has already failed.
    if (!texts.empty()) {
      EXPECT_EQ(*texts.begin(), c.found) << c.lines[0];
    }
    EXPECT_EQ(boxes, c.boxes) << c.lines[0];
  }
}

// The corpus through the detector, text layer and scans alike.
class ProseCorpus : public ScannedPdfTest {};

// Recall is the share of marked spans that were found, and precision the share of proposals that
// match a marked span. The two are counted in separate loops, because one proposal may answer
// several spans and the other way round.
struct Score {
  int expected = 0, found_expected = 0, proposed = 0, proposed_right = 0;
  // With nothing marked the result is 1, which also avoids dividing by zero. The cast keeps the
  // division from being done in integers, where 19 of 20 would give 0 instead of 0.95.
  double recall() const { return expected ? static_cast<double>(found_expected) / expected : 1; }
  // A detector that proposes nothing scores 1 here, so precision means something only next to
  // recall.
  double precision() const { return proposed ? static_cast<double>(proposed_right) / proposed : 1; }
};

// Either text may be the longer one: "Okafor" answers a marked "A. Okafor", and a finding that
// takes in an extra word still counts. An empty text would match everything.
bool same_words(const std::string& a, const std::string& b) {
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

TEST_F(ProseCorpus, AWeakerFindingHoldingAMentionIsRedactedWholeNotLeftHalfBoxed) {
  PiiOptions o;
  o.detect_person_name = true;
  const PIIDetector detector(o);
  fixtures::PageSpec page;
  double y = 90;
  // y grows before it is used, so the five lines have their baselines at 108, 126, 144, 162 and
  // 180 points.
  for (const char* line :
       {"Best wishes", "Emma", "Emma Clarke | Family Support Worker", "Adaeze called.", "Dear Mrs Adaeze Okafor,"})
    page.text.push_back({72, y += 18, 11, line});
  std::set<std::string> found;
  const DocumentPIIResult result = detector.scan_document(write("weak.pdf", {page}));
  for (const auto& m : result.pages[0].matches) {
    if (m.pii_type == "person_name")
      found.insert((m.should_redact ? "redact:" : "keep:") + m.text + " (" + m.cue + ")");
  }
  // "Adaeze called." stands above the line that names Mrs Adaeze Okafor, so mentions have to be
  // matched against the names of the whole page, not just those already passed. "Emma Clarke" is
  // redacted as both words, although the sign-off gave only "Emma".
  EXPECT_EQ(found,
            (std::set<std::string>{"redact:Emma (after the sign-off)", "redact:Emma Clarke (also named on this page)",
                                   "redact:Adaeze (also named on this page)", "redact:Adaeze Okafor (after Mrs)"}));
}

TEST_F(ProseCorpus, NamesAndAddressesAreFoundWithHighRecallAndPrecision) {
  PiiOptions o;
  o.phone_region = "GB";
  o.detect_postcode = o.detect_person_name = o.detect_address = true;
  // The engine belongs to the test fixture. The empty deleter lets the detector hold it as a
  // shared pointer without destroying it when the last copy goes.
  PIIDetector detector(o, std::shared_ptr<OcrEngine>(&ocr, [](OcrEngine*) {}));
  Score names, addresses;
  // Collects every miss and wrong proposal across the corpus, so that a score below its threshold
  // shows the documents and texts behind it.
  std::ostringstream misses;
  for (const fixtures::ProseDocument& doc : fixtures::prose_documents()) {
    // One list serves all pages of the document, so a finding is later compared with the marks of
    // the whole document and not just of its own page.
    std::vector<fixtures::MarkedSpan> spans;
    std::vector<fixtures::PageSpec> pages;
    for (size_t p = 0; p < doc.pages.size(); ++p) {
      fixtures::PageSpec page;
      for (size_t i = 0; i < doc.pages[p].size(); ++i) {
        // Gives the line as it is to be drawn, without its marks, and notes the marked spans with
        // their page, counted from 1.
        const std::string text = fixtures::unmarked(doc.pages[p][i], static_cast<int>(p + 1), &spans);
        if (text.empty()) continue;
        (doc.scanned ? page.image : page.text).push_back({72, 90.0 + 18.0 * static_cast<double>(i), 11, text});
      }
      pages.push_back(page);
    }
    const DocumentPIIResult result = detector.scan_document(write(doc.name + ".pdf", pages));
    std::vector<std::pair<std::string, bool>> findings[2];  // names, addresses: text, redact
    for (const PagePIIResult& page : result.pages) {
      for (const engine::PiiMatch& m : page.matches) {
        // Postcodes count with addresses, so a postcode proposed by itself can match the marked
        // address that contains it. Findings of other types get -1 and play no part in the scores.
        const int group = m.pii_type == "person_name"                             ? 0
                          : (m.pii_type == "address" || m.pii_type == "postcode") ? 1
                                                                                  : -1;
        if (group < 0) continue;
        auto& list = findings[group];
        // Without this, an address boxed on three lines would count as three proposals and distort
        // precision. The decision is part of the pair, so a text both redacted and kept is counted
        // twice.
        if (std::find(list.begin(), list.end(), std::make_pair(m.text, m.should_redact)) == list.end()) {
          list.emplace_back(m.text, m.should_redact);
        }
      }
    }
    for (int group = 0; group < 2; ++group) {
      Score& score = group == 0 ? names : addresses;
      for (const auto& span : spans) {
        // Names are scored only in group 0, and every other kind of span only in group 1.
        if ((span.kind == 'N') != (group == 0)) continue;
        ++score.expected;
        // A name is found when proposed (a weak cue keeps it for the operator);
        // a person's address must be redacted, an organisation's kept.
        const bool hit = std::any_of(findings[group].begin(), findings[group].end(), [&](const auto& f) {
          // For a name a matching text is enough. For an address the decision must agree too: kind
          // 'A' needs a redacted finding, and the other kind of address a kept one.
          return same_words(f.first, span.text) && (span.kind == 'N' || f.second == (span.kind == 'A'));
        });
        score.found_expected += hit;
        if (!hit) misses << doc.name << ": missed " << span.kind << " " << span.text << "\n";
      }
      for (const auto& [text, redact] : findings[group]) {
        ++score.proposed;
        // Only the text is compared here, not the decision. An address found but wrongly kept
        // therefore lowers recall and leaves precision as it is.
        const bool right = std::any_of(spans.begin(), spans.end(), [&](const fixtures::MarkedSpan& s) {
          return (s.kind == 'N') == (group == 0) && same_words(text, s.text);
        });
        score.proposed_right += right;
        if (!right) misses << doc.name << ": wrongly proposed " << text << "\n";
      }
    }
  }
  // Recorded properties go into the test's report file, so the scores can be followed there even
  // when the thresholds hold.
  RecordProperty("names_recall", std::to_string(names.recall()));
  RecordProperty("names_precision", std::to_string(names.precision()));
  RecordProperty("addresses_recall", std::to_string(addresses.recall()));
  RecordProperty("addresses_precision", std::to_string(addresses.precision()));
  // At 0.95 at most one marked name in twenty may be missed; at 0.90 at most one proposal in ten
  // may be wrong.
  EXPECT_GE(names.recall(), 0.95) << misses.str();
  EXPECT_GE(names.precision(), 0.90) << misses.str();
  EXPECT_GE(addresses.recall(), 0.95) << misses.str();
  EXPECT_GE(addresses.precision(), 0.90) << misses.str();
  // Printed on success as well, since misses that stay within the thresholds would otherwise go
  // unseen.
  std::cout << "names recall " << names.recall() << " precision " << names.precision() << " (" << names.expected
            << " marked); addresses recall " << addresses.recall() << " precision " << addresses.precision() << " ("
            << addresses.expected << " marked)\n"
            << misses.str();
}

}  // namespace
}  // namespace velloran::detector
