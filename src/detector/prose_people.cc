#include "detector/prose_people.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "common/unicode.h"
#include "detector/table_heuristics.h"
#include "detector/word_lists.h"

namespace velloran::detector {

namespace {

using WordSet = std::unordered_set<std::string>;

WordSet words_of(const char* text) {
  WordSet out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// Honorifics and ranks, as written (with or without a full stop).
const WordSet& honorifics() {
  static const WordSet w = words_of(
      "Mr Mrs Ms Miss Mx Dr Prof Professor Rev Revd Reverend Sir Dame Lord Lady Cllr Councillor PC DC DS DI DCI "
      "DSI DSupt Sgt Sergeant Insp Inspector Capt Captain Fr Father Rabbi Imam Sister Brother Judge Det Constable "
      "Officer Nurse Matron Mstr Messrs");
  return w;
}

const WordSet& salutations() {
  static const WordSet w = words_of("Dear Hi Hello Hey Morning Afternoon Evening Hiya Dearest");
  return w;
}

// Closing phrases after which the next line (or the rest of the line) is the writer's name.
const std::vector<std::string>& sign_offs() {
  static const std::vector<std::string> w = {"yours sincerely",
                                             "yours faithfully",
                                             "yours truly",
                                             "kind regards",
                                             "best regards",
                                             "warm regards",
                                             "warmest regards",
                                             "many regards",
                                             "regards",
                                             "best wishes",
                                             "with best wishes",
                                             "all the best",
                                             "many thanks",
                                             "thanks",
                                             "thank you",
                                             "with thanks",
                                             "sincerely",
                                             "cheers",
                                             "respectfully",
                                             "with kind regards",
                                             "yours"};
  return w;
}

// A line that is a closing phrase alone ("Kind regards,", "Thanks").
bool is_sign_off_line(const std::string& text) {
  std::string lower = to_lower_ascii(text);
  while (!lower.empty() && std::string_view(" ,.!-").find(lower.back()) != std::string_view::npos) lower.pop_back();
  return std::find(sign_offs().begin(), sign_offs().end(), lower) != sign_offs().end();
}

// Header labels (lower case, without the colon) and what they say.
const char* header_cue(const std::string& label) {
  static const WordSet mail = words_of("from to cc bcc sender reply-to sent_by on_behalf_of");
  static const WordSet minutes = words_of(
      "present attendees attending apologies chair chaired_by minutes_by note_taker minute_taker "
      "visited_by seen_by prepared_by written_by completed_by author interviewer interviewee caller spoke_to "
      "spoke_with call_taken_by");
  static const WordSet labels = words_of(
      "name full_name client resident tenant patient pupil child parent carer contact next_of_kin "
      "complainant requester applicant witness");
  if (mail.count(label)) return "e-mail header";
  if (minutes.count(label)) return "minutes header";
  if (labels.count(label)) return "labelled name";
  return nullptr;
}

const WordSet& possessives() {
  static const WordSet w = words_of("my his her their your our");
  return w;
}

const WordSet& relations() {
  static const WordSet w = words_of(
      "son daughter sons daughters mother father mum mom dad brother sister partner husband wife neighbour neighbor "
      "neighbours friend carer grandmother grandfather gran grandma grandad grandpa nan nana aunt auntie uncle "
      "cousin niece nephew stepson stepdaughter stepfather stepmother boyfriend girlfriend fiance fiancée fiancee "
      "ex-partner ex-husband ex-wife landlord landlady lodger flatmate housemate child baby toddler grandson "
      "granddaughter sibling twin guardian colleague manager advocate solicitor childminder nanny pupil student "
      "client patient tenant resident");
  return w;
}

// Ranks that may carry a collar number before the name.
const WordSet& police_ranks() {
  static const WordSet w = words_of("PC DC PCSO Sgt Sergeant Constable DS");
  return w;
}

const WordSet& articles() {
  static const WordSet w = words_of("the a an");
  return w;
}

// People's roles after an article that may introduce their name.
const WordSet& roles() {
  static const WordSet w = words_of(
      "caretaker landlord landlady tenant tenants lodger neighbour neighbor carer teacher headteacher nurse doctor gp "
      "surveyor contractor plumber electrician builder cleaner driver witness complainant victim caller resident "
      "child pupil student patient client applicant occupant occupier owner");
  return w;
}

// Words that are never part of a name, whatever their case.
const WordSet& never_in_name() {
  static const WordSet w = words_of(
      "the a an and or of in on at to for with by from re fw fwd subject date sent dear regards sincerely "
      "faithfully thanks thank yours kind best wishes please note i we you he she they it this that these those "
      "my his her their our your who what when where which why how yes no not all any some each every "
      "january february march april may june july august september october november december jan feb mar apr jun "
      "jul aug sep sept oct nov dec monday tuesday wednesday thursday friday saturday sunday mon tue tues wed thu "
      "thur thurs fri sat sun today tomorrow yesterday morning afternoon evening sir madam colleague colleagues "
      "everyone everybody world team parent parents carers customer customers applicant resident residents friend "
      "friends there officer manager worker service services council borough county district city town village "
      "street road lane avenue close drive court way house flat apartment unit school college academy nursery "
      "university hospital surgery practice clinic centre center trust nhs ltd limited plc llp inc company "
      "group department dept office offices team association society church police housing council's police's "
      "care health social family support children adult adults services' ward unit board committee panel "
      "agency partnership authority government ministry tribunal court's primary secondary junior infant "
      "infants grammar community foundation charity project programme program report appendix section "
      "page chapter table figure item items minutes agenda action actions summary notes note case ref "
      "reference number tel telephone phone mobile email e-mail fax website address postcode dob birth");
  return w;
}

// A word after a run of capitalised words that makes it an organisation or a place.
const WordSet& organisation_tails() {
  static const WordSet w = words_of(
      "council borough school college academy nursery university hospital surgery practice clinic centre center "
      "trust nhs ltd limited plc llp inc company group department office offices team association society church "
      "police housing partnership authority service services unit ward board committee foundation charity "
      "project programme station library museum hall park estate road street lane avenue close drive court way "
      "crescent gardens terrace place square bank shop store pharmacy hotel restaurant cafe pub club "
      "solicitors accountants associates & co");
  return w;
}

// Lower-case words inside a name ("van", "de", "bin").
bool is_particle(const std::string& lower) {
  static const WordSet w = words_of("van von de der den da di du del della la le bin binti bint al el ibn ap mac st");
  return w.count(lower) > 0;
}

// Words that do not name a street on their own: "The Close", "14 May Lane"
// is a date and a lane. ("Church View", "School Lane" are named.)
const WordSet& street_name_blockers() {
  static const WordSet w = words_of(
      "the a an and or of in on at to for with by from "
      "january february march april may june july august september october november december jan feb mar apr "
      "jun jul aug sep sept oct nov dec monday tuesday wednesday thursday friday saturday sunday");
  return w;
}

// Street words, capitalised, that end the street part of an address line.
const WordSet& street_words() {
  static const WordSet w = words_of(
      "Road Rd Street St Lane Ln Close Avenue Ave Drive Court Ct Crescent Cres Gardens Gdns Terrace Terr Way Mews "
      "Row Walk Place Pl Grove Hill Square Sq Park Rise View Green Parade Vale Meadow Meadows Fields Wharf Gate "
      "End Yard Croft Chase Approach Boulevard Circus Cottages Villas Wynd Brow Bank Side Hollow Heights Path "
      "Quay Reach Ridge Dale Glade Grange Lea Orchard Paddock Pastures Spinney Willows Mount Broadway Highway");
  return w;
}

// Words that mark an address as an organisation's own.
const WordSet& organisation_address_words() {
  static const WordSet w = words_of(
      "council borough ltd limited plc llp trust nhs surgery school academy college university hospital "
      "civic offices office headquarters hq department directorate police library centre reception practice clinic "
      "pharmacy solicitors services team");
  return w;
}

const char* const kGivenNames =
    // English, Scottish, Welsh, Irish
    "Aaron Abigail Adam Adrian Aidan Aileen Alan Alastair Albert Alex Alexander Alexandra Alfie Alice Alison "
    "Amanda Amber Amelia Amy Andrew Angela Anna Anne Annie Anthony Archie Arthur Ashley Barbara Barry Beatrice "
    "Ben Benjamin Bethan Beth Bethany Brendan Brian Bridget Bronwen Callum Cameron Carl Caroline Carys Catherine "
    "Cerys Charles Charlie Charlotte Chloe Christine Christopher Ciara Ciaran Claire Colin Conor Craig Dafydd "
    "Daniel Danielle Darren David Dawn Dean Declan Deborah Denise Dennis Derek Diane Dominic Donald Donna Dorothy "
    "Dylan Edward Eileen Eleanor Elizabeth Ellie Emily Emma Eoin Eric Erin Ethan Evan Evie Fergus Fiona Finlay "
    "Finn Fionnuala Florence Frances Freya Gareth Gary Gavin Gemma George Georgia Geraint Gillian Gordon Graham "
    "Gwen Gwyneth Hannah Harriet Harry Harvey Hayley Heather Helen Henry Hollie Holly Hugh Iain Ian Imogen Isaac "
    "Isabel Isabella Isla Jack Jacob Jacqueline James Jamie Jane Janet Jason Jayden Jennifer Jessica Joan Joanne "
    "Jodie Joe John Jonathan Joseph Joshua Joyce Judith Julia Julie Karen Kate Katherine Kathleen Katie Kayleigh "
    "Keith Kelly Kenneth Kerry Kevin Kieran Kirsty Laura Lauren Leah Leanne Lee Leo Lewis Liam Lily Linda Lindsay "
    "Lisa Logan Lorraine Louise Lucy Luke Lynne Mairead Margaret Maria Marion Martin Mary Matthew Megan Melanie "
    "Michael Michelle Millie Mohammed Molly Morgan Nathan Neil Niall Nicholas Nicola Noah Oliver Olivia Oscar "
    "Owen Padraig Pamela Patricia Patrick Paul Paula Pauline Peter Philip Poppy Rachel Rebecca Rhian Rhys Richard "
    "Robert Ronan Rosemary Rory Ruth Ryan Samantha Samuel Sandra Sarah Scott Sean Seren Shannon Sharon Shaun "
    "Sheila Shirley Sian Sinead Siobhan Sophie Stacey Stephanie Stephen Steven Stuart Susan Thomas Timothy Toby "
    "Tracey Tracy Trevor Una Valerie Vanessa Victoria Vincent Wayne William Yvonne Zachary Zara Zoe "
    // South Asian
    "Aarav Aditi Aditya Ajay Akash Amar Amit Amrit Anand Anil Anita Anjali Anjum Ankit Arjun Arun Asha Ashok "
    "Bhavna Deepa Deepak Devi Dev Dinesh Divya Gita Gurpreet Harjit Harpreet Hardeep Indira Ishaan Jasbir Jaswinder "
    "Jaya Kamal Kavita Kiran Krishna Kuldeep Lakshmi Manish Manpreet Meena Meera Mohan Nadia Naveen Neha Nikhil "
    "Nisha Parminder Pooja Pradeep Prakash Priya Priyanka Rahul Raj Rajesh Rajinder Rakesh Ramesh Ravi Reena Rekha "
    "Rohan Sanjay Sanjeev Santosh Sarita Shanti Sheetal Shreya Simran Sonia Sunil Sunita Suresh Sushma Tara Uma "
    "Usha Vijay Vikram Vinod Yash Zain Imran Faisal Farhan Tariq Asif Bilal Hamza Usman Ayesha Sana Saima Nazia "
    "Rubina Shabana Shazia Farida Abdul Rashid Shahid Javed Nasreen Parveen Rizwan Sajid Tahir Waqar Zubair "
    "Anwar Arif Habib Iqbal Kamran Khalid Nasir Rehana Sadia Samina Shamima Taslima Rahima Rumana Sabrina Shirin "
    // West and East African
    "Adaeze Adebayo Adedayo Adeola Adesuwa Ayodele Ayo Babajide Bisi Blessing Bola Chidi Chidinma Chiamaka "
    "Chinedu Chinwe Chioma Chukwuemeka Damilola Ebele Emeka Efua Esi Folake Funmilayo Funmi Ifeoma Ifeanyi Ijeoma "
    "Kemi Kofi Kwame Kwabena Kwaku Kojo Ama Akua Abena Yaw Nana Ngozi Nkechi Nneka Obinna Ola Olamide Oluwaseun "
    "Oluwatobi Seun Simisola Tobi Tunde Uchenna Yetunde Zainab Amara Ayaan Abdi Amina Asha Baraka Faraji Halima "
    "Jabari Juma Kamau Kipchoge Makena Mwangi Njeri Nyambura Otieno Wanjiru Zawadi Tendai Tatenda Thabo Themba "
    "Sipho Lerato Naledi Zanele Kagiso Farah Hodan Ifrah Ilhan Warsame Sahra Tesfaye Abebe Selam Meron Dawit "
    // Eastern European
    "Agnieszka Aleksandra Anastasia Andrei Andrzej Anton Bartosz Bogdan Dariusz Dmitri Dmitry Dorota Ewa Ewelina "
    "Grzegorz Irina Ivan Jakub Jolanta Justyna Kamila Karolina Katarzyna Krzysztof Lukasz Magdalena Malgorzata "
    "Marek Mariusz Marta Mateusz Michal Mihai Monika Natalia Nikolai Oksana Olga Pawel Petra Piotr Radoslaw "
    "Sergei Sergey Svetlana Szymon Tatiana Tomasz Vasile Viktor Vladimir Wojciech Yulia Zofia Zuzana Ionut Elena "
    "Andreea Bianca Catalin Cristina Florin Gheorghe Ioana Iulia Raluca Roxana Stefan Valentina Jan Jana Lenka "
    "Tomas Milan Martina Lucia Darius Rasa Egle Jurgita Ieva Aivars Inese Liga Kristaps Arturs Dace Ilze "
    // Chinese, Japanese, Korean, South-East Asian
    "Wei Li Ming Jing Yan Hui Xin Yi Lei Jun Hao Yu Xiaoming Xiaoli Jian Ling Mei Fang Hong Qiang Lin Ying Chen "
    "Zhang Ping Bo Tao Yang Zhen Hiroshi Yuki Haruto Sakura Kenji Akiko Takeshi Naoko Minji Jiwoo Seojun Hana "
    "Nguyen Thi Minh Anh Linh Huong Thanh Duc Tuan Siti Nur Ahmad Aziz Dewi Putri Budi Maria "
    // Arabic and Middle Eastern
    "Ahmed Ahmad Ali Amir Amira Aisha Fatima Fatma Hassan Hussein Hussain Ibrahim Ismail Jamal Karim Khadija "
    "Laila Layla Leila Mahmoud Mariam Maryam Mohamed Mohammad Muhammad Mustafa Nour Noor Omar Rania Reem Salma "
    "Samir Sara Tarek Yasmin Yasmine Yousef Youssef Yusuf Zaid Zahra Hana Hiba Huda Iman Jana Lina Maha Malak "
    "Mona Nada Rana Rasha Samira Sami Walid Ziad Bashir Farid Hamid Hani Nabil Osama Rami Said Tamer Adel "
    "Reza Ali Mehdi Parisa Shirin Dariush Farhad Kaveh Leyla Ayse Emre Mehmet Mustafa Zeynep Elif Can Burak "
    // Hispanic, Portuguese, Italian, French, German, Nordic
    "Alejandro Ana Andres Antonio Beatriz Camila Carlos Carmen Diego Elena Eduardo Enrique Fernando Francisco "
    "Gabriel Guadalupe Isabela Javier Jesus Jorge Jose Josefa Juan Juana Julio Leticia Lucia Luis Manuel Marcos "
    "Mariana Mateo Miguel Pablo Pedro Rafael Raul Ricardo Rosa Santiago Sofia Valentina Ximena Joao Joaquim "
    "Goncalo Ines Mariana Rui Tiago Alessandro Alessia Andrea Chiara Francesca Giovanni Giulia Giuseppe Lorenzo "
    "Luca Marco Matteo Paolo Sofia Stefano Antoine Camille Chloé Claude Francois François Guillaume Julien Louis "
    "Lucas Manon Mathieu Nicolas Pierre Sebastien Sylvie Thierry Anke Dieter Franz Hans Heinz Jurgen Jürgen "
    "Klaus Lukas Monika Sabine Stefanie Ulrich Wolfgang Astrid Bjorn Ingrid Lars Magnus Nils Sven Sigrid";

}  // namespace

bool is_listed_given_name(const std::string& word) {
  static const WordSet names = words_of(kGivenNames);
  return names.count(word) > 0;
}

namespace {

// A given name of the curated list or of the many languages' lists.
bool is_given_name(const std::string& word) { return is_listed_given_name(word) || is_known_given_name(word); }

struct Token {
  size_t s = 0, e = 0;    // the token in the line's text, in bytes
  size_t cs = 0, ce = 0;  // its core: no surrounding punctuation, no possessive
  std::string core;
  std::string lower;        // the core in lower case (ASCII folding)
  bool initial = false;     // one capital letter, alone or with a full stop
  bool stop_after = false;  // a clause ends after it (",", ";", ":", a full stop after a word, a possessive)
  bool colon = false;       // ends with ":"
  bool opens = false;       // starts with "(", "[", "<" or a quotation mark
  bool closes = false;      // ends with ")" or "]"
  bool has_at = false;      // holds "@"
  bool possessive = false;  // ended with "'s"
  // Judged once per token (the passes ask many times):
  bool capitalised = false;  // "Okafor", "O'Neill"
  bool all_caps = false;     // "OKAFOR"
  bool never = false;        // never part of a name ("the", "Council", "Road", "Mrs")
};

bool in(std::string_view chars, char c) { return chars.find(c) != std::string_view::npos; }

std::vector<Token> tokenise(const std::string& text) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    Token t;
    t.s = i;
    while (i < text.size() && text[i] != ' ') ++i;
    t.e = i;
    size_t cs = t.s, ce = t.e;
    // Leading and trailing punctuation, the curly quotes' bytes included.
    auto strip_front = [&] {
      for (;;) {
        if (cs < ce && in("([{<\"'", text[cs])) {
          ++cs;
        } else if (ce - cs >= 3 && (text.compare(cs, 3, "\u201C") == 0 || text.compare(cs, 3, "\u2018") == 0)) {
          cs += 3;
        } else {
          return;
        }
      }
    };
    t.opens = t.s < t.e && (in("([{<\"'", text[t.s]) || text.compare(t.s, 3, "\u201C") == 0);
    strip_front();
    std::string trailing;
    for (;;) {
      if (ce > cs && in(".,;:!?)]}>\"'", text[ce - 1])) {
        trailing += text[ce - 1];
        --ce;
      } else if (ce - cs >= 3 && (text.compare(ce - 3, 3, "\u201D") == 0 || text.compare(ce - 3, 3, "\u2019") == 0)) {
        trailing += '"';
        ce -= 3;
      } else {
        break;
      }
    }
    bool possessive = false;
    if (ce - cs > 2 && (text.compare(ce - 2, 2, "'s") == 0)) {
      ce -= 2;
      possessive = true;
    } else if (ce - cs > 4 && text.compare(ce - 4, 4, "\u2019s") == 0) {
      ce -= 4;
      possessive = true;
    }
    if (ce <= cs) continue;  // punctuation alone ("–", ">" before a quoted line)
    t.possessive = possessive;
    t.cs = cs;
    t.ce = ce;
    t.core = text.substr(cs, ce - cs);
    t.lower = to_lower_ascii(t.core);
    t.initial = t.core.size() == 1 && std::isupper(static_cast<unsigned char>(t.core[0]));
    t.colon = trailing.find(':') != std::string::npos;
    t.closes = trailing.find(')') != std::string::npos || trailing.find(']') != std::string::npos;
    t.has_at = t.core.find('@') != std::string::npos;
    const bool full_stop = trailing.find('.') != std::string::npos || trailing.find('!') != std::string::npos ||
                           trailing.find('?') != std::string::npos;
    t.stop_after = possessive || t.colon || t.closes || trailing.find(',') != std::string::npos ||
                   trailing.find(';') != std::string::npos || (full_stop && !t.initial);
    out.push_back(std::move(t));
  }
  return out;
}

// A capitalised word: a capital, then letters (apostrophes and hyphens
// between them), at least one in lower case: "Okafor", "O'Neill",
// "Smith-Jones", "McDonald", "Zoë".
bool is_capitalised(const std::string& core) {
  const bool ascii = std::all_of(core.begin(), core.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    // The common case, without decoding.
    if (core.size() < 2 || !std::isupper(static_cast<unsigned char>(core[0]))) return false;
    bool lower_seen = false;
    for (size_t i = 1; i < core.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(core[i]);
      if (c == '\'' || c == '-') {
        if (i + 1 >= core.size() || !std::isalpha(static_cast<unsigned char>(core[i + 1]))) return false;
        continue;
      }
      if (!std::isalpha(c)) return false;
      lower_seen = lower_seen || std::islower(c);
    }
    return lower_seen;
  }
  const std::u32string cs = utf8_decode(core);
  if (cs.size() < 2 || !is_letter(cs[0]) || is_lowercase(cs[0])) return false;
  bool lower_seen = false;
  for (size_t i = 1; i < cs.size(); ++i) {
    const char32_t c = cs[i];
    if (c == U'\'' || c == U'\u2019' || c == U'-') {
      if (i + 1 >= cs.size() || !is_letter(cs[i + 1])) return false;
      continue;
    }
    if (!is_letter(c)) return false;
    lower_seen = lower_seen || is_lowercase(c);
  }
  return lower_seen;
}

// A word in capitals: "OKAFOR", "O'NEILL" (two letters at least).
bool is_all_caps(const std::string& core) {
  const std::u32string cs = utf8_decode(core);
  size_t letters = 0;
  for (char32_t c : cs) {
    if (c == U'\'' || c == U'\u2019' || c == U'-') continue;
    if (!is_letter(c) || is_lowercase(c)) return false;
    ++letters;
  }
  return letters >= 2;
}

// "4471", "4471A": an officer's collar number.
bool is_collar_number(const Token& t) {
  if (t.core.size() < 2 || t.core.size() > 6 || t.s != t.cs || t.stop_after) return false;
  size_t digits = 0;
  while (digits < t.core.size() && std::isdigit(static_cast<unsigned char>(t.core[digits]))) ++digits;
  return digits >= 2 && digits + (digits < t.core.size() ? 1 : 0) == t.core.size() &&
         (digits == t.core.size() || std::isupper(static_cast<unsigned char>(t.core.back())));
}

bool never_a_name(const Token& t) {
  return never_in_name().count(t.lower) > 0 || non_name_words().count(t.lower) > 0 || honorifics().count(t.core) > 0 ||
         street_words().count(t.core) > 0;
}

bool is_honorific(const Token& t) {
  return !t.core.empty() && std::isupper(static_cast<unsigned char>(t.core[0])) && honorifics().count(t.core) > 0;
}

// "OKAFOR" → "Okafor" (ASCII letters; others as they are).
std::string title_case(const std::string& word) {
  std::string out = word;
  for (size_t i = 1; i < out.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(out[i - 1]))) {
      out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

struct Line {
  const std::vector<TextBlock>* row = nullptr;
  PageString text;
  std::vector<Token> tokens;
  explicit Line(const std::vector<TextBlock>& r) : row(&r), text(r), tokens(tokenise(text.text)) {
    for (Token& t : tokens) {
      t.capitalised = is_capitalised(t.core);
      t.all_caps = !t.capitalised && is_all_caps(t.core);
      // Only a capitalised word can be a name's: the others need no look-up.
      t.never = (t.capitalised || t.all_caps) && never_a_name(t);
    }
  }
};

// A page's lines, each read (tokenised) the first time it is asked for.
class LazyLines {
 public:
  explicit LazyLines(const Rows& rows) : rows_(rows), lines_(rows.size()) {}
  size_t size() const { return rows_.size(); }
  const Line& operator[](size_t l) {
    if (!lines_[l]) lines_[l] = std::make_unique<Line>(rows_[l]);
    return *lines_[l];
  }

 private:
  const Rows& rows_;
  std::vector<std::unique_ptr<Line>> lines_;
};

// A run of name words starting at token `i`: [i, end) with at least one
// word of two letters or more, ending on one (never on an initial or a
// particle), at most four words. `caps`: words in capitals count too.
std::optional<std::pair<size_t, size_t>> name_run(const Line& line, size_t i, bool caps) {
  const std::vector<Token>& ts = line.tokens;
  size_t j = i, last_word = std::string::npos, words = 0;
  while (j < ts.size() && words < 4) {
    const Token& t = ts[j];
    if (j > i && t.opens) break;
    if (t.has_at) break;
    const bool word = !t.never && (t.capitalised || (caps && t.all_caps));
    if (t.initial) {
      // an initial before the surname
    } else if (word) {
      ++words;
      last_word = j;
    } else if (j > i && is_particle(t.lower) && t.core == t.lower) {
      // "van", "de" inside a name
    } else {
      break;
    }
    ++j;
    if (t.stop_after) break;
  }
  if (words == 0 || last_word == std::string::npos) return std::nullopt;
  const size_t end = last_word + 1;
  // Followed by an organisation's word ("Daniel Whitcombe Ltd", "Mill Road"): not a person.
  if (end < ts.size() && !ts[end - 1].stop_after && !ts[end].opens && organisation_tails().count(ts[end].lower)) {
    return std::nullopt;
  }
  if (organisation_tails().count(ts[end - 1].lower)) return std::nullopt;
  return std::make_pair(i, end);
}

// The person's words for "OKAFOR, Adaeze" at [surname, end): given names first.
std::vector<std::string> given_then_surname(const Line& line, size_t surname, size_t end) {
  std::vector<std::string> words;
  for (size_t k = surname + 1; k < end; ++k) {
    if (!line.tokens[k].initial) words.push_back(line.tokens[k].core);
  }
  words.push_back(title_case(line.tokens[surname].core));
  return words;
}

// Row `l + 1` carries on row `l`'s text: it starts no further right and
// follows it closely (a wrapped sentence, not the next block).
bool carries_on(const Rows& rows, size_t l) {
  if (l + 1 >= rows.size() || rows[l].empty() || rows[l + 1].empty()) return false;
  const TextBlock& a = rows[l].front();
  const TextBlock& b = rows[l + 1].front();
  const int64_t height = std::max<int64_t>(1, std::max(a.height, b.height));
  return b.x <= a.x + height && b.y - a.bottom() <= height * 3 / 2;
}

class Finder {
 public:
  Finder(const Rows& rows, LazyLines& lines, int64_t page, std::vector<NamedPerson>& people,
         std::vector<uint64_t>* word_keys)
      : rows_(rows), lines_(lines), page_(page), people_(people) {
    if (word_keys) {
      for (size_t l = 0; l < lines_.size(); ++l) {
        for (const Token& t : lines_[l].tokens) {
          if (t.capitalised) word_keys->push_back(engine::name_word_key(t.core));
        }
      }
    }
    claimed_.resize(lines_.size());
    for (size_t l = 0; l < lines_.size(); ++l) claimed_[l].assign(lines_[l].tokens.size(), false);
  }

  std::vector<engine::PiiMatch> run() {
    for (size_t l = 0; l < lines_.size(); ++l) {
      headers(l);
      sign_off(l);
      salutation(l);
    }
    for (size_t l = 0; l < lines_.size(); ++l) {
      honorific(l);
      relationship(l);
      formal(l);
    }
    for (size_t l = 0; l < lines_.size(); ++l) given_names(l);
    return std::move(out_);
  }

 private:
  bool free(size_t l, size_t a, size_t b) const {
    for (size_t k = a; k < b; ++k) {
      if (claimed_[l][k]) return false;
    }
    return true;
  }

  void emit(size_t l, size_t a, size_t b, bool strong, const std::string& cue,
            std::vector<std::string> person_words = {}) {
    if (a >= b || !free(l, a, b)) return;
    const Line& line = lines_[l];
    const size_t s = line.tokens[a].cs, e = line.tokens[b - 1].ce;
    const std::vector<size_t> which = line.text.overlapping(*line.row, s, e);
    if (which.empty()) return;
    for (size_t k = a; k < b; ++k) claimed_[l][k] = true;
    const std::string text = line.text.text.substr(s, e - s);
    for (const engine::BoundingBox& box : line_grouped_bboxes(line.text.narrowed(*line.row, which, s, e), page_)) {
      out_.push_back({text, "person_name", "prose", strong, box, "", "", cue});
    }
    if (!strong) return;
    NamedPerson person;
    person.words = std::move(person_words);
    if (person.words.empty()) {
      for (size_t k = a; k < b; ++k) {
        if (!line.tokens[k].initial) person.words.push_back(line.tokens[k].core);
      }
    }
    person.page = page_;
    const bool known =
        std::any_of(people_.begin(), people_.end(), [&](const NamedPerson& p) { return p.words == person.words; });
    if (!known) people_.push_back(std::move(person));
  }

  // "From: Okafor, Adaeze <a@x>; Priya Shah", "Present: …", "On …, Priya Shah <…> wrote:".
  void headers(size_t l) {
    const std::vector<Token>& ts = lines_[l].tokens;
    if (ts.empty()) return;
    size_t start = 0;
    const char* cue = nullptr;
    for (size_t n = 1; n <= 3 && n <= ts.size() && !cue; ++n) {
      if (!ts[n - 1].colon) continue;
      std::string label;
      for (size_t k = 0; k < n; ++k) label += (k ? "_" : "") + ts[k].lower;
      cue = header_cue(label);
      start = n;
    }
    if (cue) {
      names_in_list(l, start, ts.size(), cue);
      return;
    }
    // A quoted message's attribution.
    if (ts[0].core == "On" && ts.size() > 3) {
      for (size_t k = 1; k < ts.size(); ++k) {
        if (ts[k].lower == "wrote" || (ts[k].opens && ts[k].has_at)) {
          size_t a = k;
          while (a > 1 && !ts[a - 1].has_at && (ts[a - 1].capitalised || ts[a - 1].initial) && !ts[a - 1].never &&
                 (a == k || !ts[a - 1].stop_after) && k - a < 4) {
            --a;
          }
          if (a < k) emit(l, a, k, true, "e-mail header");
          return;
        }
      }
    }
  }

  // Names in a header's list, separated by commas or semicolons, with
  // addresses and job titles in brackets between them.
  void names_in_list(size_t l, size_t from, size_t to, const std::string& cue) {
    const std::vector<Token>& ts = lines_[l].tokens;
    int depth = 0;
    for (size_t k = from; k < to;) {
      const Token& t = ts[k];
      if (t.opens && !t.has_at && t.s < t.cs && lines_[l].text.text[t.s] == '(') ++depth;
      if (depth > 0 || t.has_at) {
        if (t.closes) depth = std::max(0, depth - 1);
        ++k;
        continue;
      }
      // "OKAFOR, Adaeze": a surname in capitals, a comma, a given name.
      if (t.all_caps && !t.never && t.stop_after && k + 1 < to && ts[k + 1].capitalised && !ts[k + 1].never) {
        const auto rest = name_run(lines_[l], k + 1, false);
        if (rest) {
          emit(l, k, rest->second, true, cue, given_then_surname(lines_[l], k, rest->second));
          k = rest->second;
          continue;
        }
      }
      if (const auto run = name_run(lines_[l], k, true)) {
        // A run that words no name holds carry on is a title or a team's
        // name ("Duty Social Worker"), not a person: all of it is passed.
        const size_t e = run->second;
        const bool title =
            e < to && !ts[e - 1].stop_after && !ts[e].opens && (ts[e].capitalised || ts[e].all_caps) && ts[e].never;
        if (!title) emit(l, run->first, e, true, cue);
        k = e;
        if (title) {
          while (k < to && (ts[k].capitalised || ts[k].all_caps) && !ts[k].opens) {
            if (ts[k++].stop_after) break;
          }
        }
        continue;
      }
      // A list entry opened by a word no name holds is an organisation's
      // or a team's ("Housing Options", "Repairs Team"): all of it.
      if (t.never && (t.capitalised || t.all_caps)) {
        // Its words up to the entry's end (a stop, a bracket or a word that is
        // not capitalised); always past the word that opened it.
        size_t end = k + 1;
        if (!t.stop_after) {
          while (end < to && (ts[end].capitalised || ts[end].all_caps) && !ts[end].opens) {
            if (ts[end++].stop_after) break;
          }
        }
        k = end;
        continue;
      }
      ++k;
    }
  }

  // "Kind regards," then the name line; or "Kind regards, Priya".
  void sign_off(size_t l) {
    const Line& line = lines_[l];
    if (line.tokens.empty() || line.tokens.size() > 6) return;
    std::string lower = to_lower_ascii(line.text.text);
    while (!lower.empty() && in(" ,.!-", lower.back())) lower.pop_back();
    for (const std::string& phrase : sign_offs()) {
      const size_t at = lower.find(phrase);
      if (at == std::string::npos || (at > 0 && lower[at - 1] != ' ')) continue;
      const size_t end = at + phrase.size();
      if (end == lower.size()) {
        // The name on one of the next lines (a signature may sit between).
        for (size_t next = l + 1; next < lines_.size() && next <= l + 3; ++next) {
          const std::vector<Token>& ts = lines_[next].tokens;
          if (ts.empty()) continue;
          const auto run = name_run(lines_[next], 0, true);
          if (run && run->second == ts.size()) {
            emit(next, run->first, run->second, true, "after the sign-off");
            return;
          }
          if (run) return;  // a name followed by more words: not a signature line
        }
        return;
      }
      if (lower[end] == ',') {
        // The rest of the line after the phrase's comma.
        for (size_t k = 0; k < line.tokens.size(); ++k) {
          if (line.tokens[k].s >= end) {
            if (const auto run = name_run(line, k, true); run && run->second == line.tokens.size()) {
              emit(l, run->first, run->second, true, "after the sign-off");
            }
            return;
          }
        }
      }
      return;
    }
  }

  // "Dear Priya," — an honorific after the greeting is the honorific rule's.
  void salutation(size_t l) {
    const std::vector<Token>& ts = lines_[l].tokens;
    if (ts.size() < 2 || !salutations().count(ts[0].core) || ts[0].stop_after) return;
    if (is_honorific(ts[1])) return;
    if (const auto run = name_run(lines_[l], 1, false)) emit(l, run->first, run->second, true, "salutation");
  }

  bool continues_on(size_t l) const { return carries_on(rows_, l) && !lines_[l + 1].tokens.empty(); }

  // The name a cue at the end of line `l` (or a name that line ends inside)
  // continues with on the next line: "Mrs" / "Okafor", "Mr Daniel" /
  // "Whitcombe of …".
  void name_on_next_line(size_t l, size_t run_start, size_t run_end, const std::string& cue) {
    if (!continues_on(l)) return;
    const std::vector<Token>& ts = lines_[l].tokens;
    if (run_end > run_start && (run_end != ts.size() || ts.back().stop_after)) return;
    const auto next = name_run(lines_[l + 1], 0, false);
    if (!next) return;
    std::vector<std::string> words;
    for (size_t k = run_start; k < run_end; ++k) {
      if (!ts[k].initial) words.push_back(ts[k].core);
    }
    // The part on this line ends the name: only the next line's first run.
    if (run_end > run_start) {
      // A common word opening the next line ("Yesterday", "Green") is more
      // likely its sentence's than a surname's.
      const Token& first = lines_[l + 1].tokens[next->first];
      if (first.initial || is_common_word(first.lower)) return;
      words.push_back(first.core);
      emit(l + 1, next->first, next->first + 1, true, cue, words);
      return;
    }
    emit(l + 1, next->first, next->second, true, cue);
  }

  // The name after a cue whose last token is `start - 1`: on this line, or
  // carried to the next when the cue or the name reaches the line's end.
  // Answers the last token taken (the cue's when there is no name).
  size_t name_after_cue(size_t l, size_t start, const std::string& cue) {
    const std::vector<Token>& ts = lines_[l].tokens;
    if (start == ts.size()) {
      name_on_next_line(l, start, start, cue);
      return ts.size();
    }
    const auto run = name_run(lines_[l], start, false);
    if (!run) return start - 1;
    emit(l, run->first, run->second, true, cue);
    name_on_next_line(l, run->first, run->second, cue);
    return run->second - 1;
  }

  void honorific(size_t l) {
    const std::vector<Token>& ts = lines_[l].tokens;
    for (size_t k = 0; k < ts.size(); ++k) {
      // "Sister"/"Father" and the like are words too: only before a name.
      // Names after them are written in mixed case: "DS ES" is two acronyms.
      if (!is_honorific(ts[k])) continue;
      size_t start = k + 1;
      // An officer's collar number between rank and name: "PC 4471 Jones".
      if (start + 1 < ts.size() && police_ranks().count(ts[k].core) && is_collar_number(ts[start])) ++start;
      k = name_after_cue(l, start, "after " + ts[k].core);
    }
  }

  // "her son Arjun", "my neighbour, Daniel Whitcombe".
  void relationship(size_t l) {
    const std::vector<Token>& ts = lines_[l].tokens;
    for (size_t k = 0; k + 1 < ts.size(); ++k) {
      const Token& owner = ts[k];
      const Token& relation = ts[k + 1];
      if (relation_of(ts, k)) {
        // "mother of Kyle Price", "(carer of Mr Lee)": the relation, then "of".
        k = name_after_cue(l, k + 2, "after '" + owner.lower + " of'");
        continue;
      }
      if (!relations().count(relation.lower) && !roles().count(relation.lower)) continue;
      if (relation.stop_after && relation.e - relation.ce > 1) continue;  // "son." ends the sentence
      std::string cue;
      if (owner.lower.size() <= 5 && !owner.stop_after && possessives().count(owner.lower) &&
          relations().count(relation.lower)) {
        cue = "after '" + owner.lower + " " + relation.lower + "'";
      } else if (owner.possessive && owner.capitalised && !owner.never && relations().count(relation.lower)) {
        // Someone's own: "Ms Kaur's daughter Jasmine".
        cue = "after '" + owner.core + "'s " + relation.lower + "'";
      } else if (!owner.stop_after && articles().count(owner.lower) && roles().count(relation.lower)) {
        // A role set off by a comma, "the caretaker, Bartholomew Quigley", or
        // followed by a listed given name, "the tenant Priya Shah".
        const bool comma = relation.stop_after && lines_[l].text.text[relation.ce] == ',';
        if (!comma && !(k + 2 < ts.size() && is_given_name(ts[k + 2].core))) continue;
        cue = "after '" + owner.lower + " " + relation.lower + "'";
      } else {
        continue;
      }
      k = name_after_cue(l, k + 2, cue);
    }
  }

  // Token `k` is a family relation or a carer and `k + 1` is "of", with a
  // capitalised word or an honorific after it.
  static bool relation_of(const std::vector<Token>& ts, size_t k) {
    if (k + 2 >= ts.size() || ts[k].stop_after || ts[k + 1].lower != "of" || ts[k + 1].stop_after) return false;
    if (!relations().count(ts[k].lower) || roles().count(ts[k].lower)) return false;
    return ts[k + 2].capitalised || is_honorific(ts[k + 2]);
  }

  // "OKAFOR, Adaeze" in running text or an address block.
  void formal(size_t l) {
    const std::vector<Token>& ts = lines_[l].tokens;
    for (size_t k = 0; k + 1 < ts.size(); ++k) {
      if (!ts[k].all_caps || ts[k].core.size() < 3 || ts[k].never) continue;
      if (!ts[k].stop_after || ts[k].e == ts[k].ce || lines_[l].text.text[ts[k].ce] != ',') continue;
      if (!is_given_name(ts[k + 1].core)) continue;
      const auto rest = name_run(lines_[l], k + 1, false);
      if (rest) emit(l, k, rest->second, true, "surname, given name", given_then_surname(lines_[l], k, rest->second));
    }
  }

  // A given name and a capitalised word: proposed, kept. Alone, only a
  // name of the curated list, which weighs each name against the words.
  void given_names(size_t l) {
    const std::vector<Token>& ts = lines_[l].tokens;
    for (size_t k = 0; k < ts.size(); ++k) {
      if (!ts[k].capitalised || ts[k].possessive || !is_given_name(ts[k].core)) continue;
      // A given name that is also a word ("Mark", "Will") opening a sentence is the word.
      const bool sentence_start = k == 0 || (ts[k - 1].stop_after && ts[k - 1].e > ts[k - 1].ce &&
                                             in(".!?:", lines_[l].text.text[ts[k - 1].e - 1]));
      if (sentence_start && is_common_word(ts[k].lower)) continue;
      const auto run = name_run(lines_[l], k, false);
      if (run && run->second - run->first >= 2) {
        // Given names before it that are no common words: "Carolyn Anne Smithson-Whitworth".
        size_t a = run->first;
        while (a > 0 && run->first - a < 2 && ts[a - 1].capitalised && !ts[a - 1].stop_after && !ts[a - 1].never &&
               !is_common_word(ts[a - 1].lower) && free(l, a - 1, a)) {
          --a;
        }
        emit(l, a, run->second, false, "listed given name");
        k = run->second - 1;
        continue;
      }
      // Alone, a listed given name that is no common word ("Priya", not "Rose").
      if (is_listed_given_name(ts[k].core) && !is_common_word(ts[k].lower) && !ts[k].possessive && !ts[k].never) {
        emit(l, k, k + 1, false, "listed given name");
      }
    }
  }

  const Rows& rows_;
  LazyLines& lines_;
  int64_t page_;
  std::vector<NamedPerson>& people_;
  std::vector<std::vector<bool>> claimed_;
  std::vector<engine::PiiMatch> out_;
};

bool house_number(const std::string& core) {
  if (core.empty() || core.size() > 7 || !std::isdigit(static_cast<unsigned char>(core[0]))) return false;
  size_t digits = 0;
  for (char c : core) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-') {
      return false;
    }
  }
  return digits >= 1 && digits <= 4 + (core.find('-') != std::string::npos ? 4 : 0);
}

bool flat_word(const std::string& core) {
  static const WordSet w = words_of("Flat Apartment Apt Unit Room Suite Maisonette Studio Block Floor");
  return w.count(core) > 0;
}

bool org_address(const std::string& lower_text) {
  for (const std::string& w : organisation_address_words()) {
    size_t at = lower_text.find(w);
    while (at != std::string::npos) {
      const bool start = at == 0 || !std::isalnum(static_cast<unsigned char>(lower_text[at - 1]));
      const size_t end = at + w.size();
      const bool stop = end >= lower_text.size() || !std::isalnum(static_cast<unsigned char>(lower_text[end]));
      if (start && stop) return true;
      at = lower_text.find(w, at + 1);
    }
  }
  for (const char* phrase :
       {"town hall", "our office", "p.o. box", "po box", "write to us", "contact us", "visit us", "find us"}) {
    if (lower_text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Text no address is written in: markup, code and formulas ("\DeclareErrorFont{OT1}",
// "latin1|cp850", "a = b").
bool reads_as_code(std::string_view text) {
  static constexpr std::string_view kMarks = "\\{}|<>=_#$%^*~[]";
  return text.find_first_of(kMarks) != std::string_view::npos || text.find("\u27E8") != std::string_view::npos;
}

// The street part of a line starting at token `k`: [Flat n,] number words…
// street-word, then up to two comma-separated groups of capitalised words
// (locality, town) and a postcode. The token range, or nothing.
std::optional<std::pair<size_t, size_t>> street_at(const Line& line, size_t k) {
  const std::vector<Token>& ts = line.tokens;
  size_t j = k;
  if (j < ts.size() && flat_word(ts[j].core)) {
    if (j + 1 >= ts.size()) return std::nullopt;
    j += 2;  // "Flat 3," / "Flat B"
  }
  // A house number stands alone: not "11." (a list's), "2000)," or "(6".
  if (j >= ts.size() || !house_number(ts[j].core) || ts[j].stop_after || ts[j].opens || ts[j].s != ts[j].cs ||
      ts[j].e != ts[j].ce) {
    return std::nullopt;
  }
  ++j;
  size_t words = 0, named = 0;
  while (j < ts.size() && words < 4 && ts[j].capitalised && !ts[j].opens) {
    // A street is named by a word before its street word ("High", "Mill",
    // "Park" of "Park Lane"), not by "The" alone.
    const bool street = street_words().count(ts[j].core) > 0;
    const bool names_it = !street_name_blockers().count(ts[j].lower);
    ++words;
    const bool stops = ts[j].stop_after;
    ++j;
    if (!(street && words >= 2 && named >= 1)) named += names_it;
    if (street && words >= 2 && named >= 1) {
      size_t end = j;
      // Locality and town after a comma, then the postcode.
      size_t groups = 0;
      bool comma = stops && line.text.text[ts[j - 1].ce] == ',';
      while (comma && end < ts.size() && groups < 2 && ts[end].capitalised && !ts[end].never) {
        size_t g = end;
        while (g < ts.size() && g - end < 3 && (ts[g].capitalised || ts[g].all_caps)) {
          const bool ends = ts[g].stop_after;
          ++g;
          if (ends) break;
        }
        end = g;
        comma = ts[g - 1].stop_after && line.text.text[ts[g - 1].ce] == ',';
        ++groups;
      }
      // A postcode straight after.
      if (end < ts.size()) {
        const std::string rest = line.text.text.substr(ts[end].cs);
        const std::vector<RegexMatch> found = HeaderPatterns::uk_postcode().find_all(rest);
        if (!found.empty() && found.front().start == 0) {
          size_t stop = end;
          while (stop < ts.size() && ts[stop].ce <= ts[end].cs + found.front().end) ++stop;
          end = std::max(end + 1, stop);
        }
      }
      return std::make_pair(k, end);
    }
    if (stops) break;
  }
  return std::nullopt;
}

}  // namespace

bool join_hyphenated_words(Rows& rows) {
  auto ends_in_hyphen = [](const std::string& t) {
    return t.size() >= 3 && t.back() == '-' && std::isalpha(static_cast<unsigned char>(t[t.size() - 2]));
  };
  bool joined = false;
  for (size_t l = 0; l + 1 < rows.size(); ++l) {
    if (rows[l].empty() || !ends_in_hyphen(rows[l].back().text) || !carries_on(rows, l)) continue;
    const TextBlock& next = rows[l + 1].front();
    if (next.text.empty() || !std::isalpha(static_cast<unsigned char>(next.text[0]))) continue;
    TextBlock& last = rows[l].back();
    TextBlock word;
    word.text = last.text + next.text;
    word.x = last.x;
    word.y = last.y;
    word.width = last.width;
    word.height = last.height;
    word.page_number = last.page_number;
    word.sources = std::vector<TextBlock>{last, next};
    last = std::move(word);
    rows[l + 1].erase(rows[l + 1].begin());
    joined = true;
  }
  std::erase_if(rows, [](const std::vector<TextBlock>& row) { return row.empty(); });
  return joined;
}

namespace {

// The addresses on a page's rows, read through `lines`.
std::vector<engine::PiiMatch> addresses_on(const Rows& rows, LazyLines& lines, int64_t page) {
  std::vector<engine::PiiMatch> out;
  // Lines are read only where an address may be: a postcode line or a street
  // line holds a digit, and a block's lines lie just above a postcode line.
  std::vector<bool> digits(rows.size(), false);
  for (size_t l = 0; l < rows.size(); ++l) {
    digits[l] = std::any_of(rows[l].begin(), rows[l].end(), [](const TextBlock& b) {
      return std::any_of(b.text.begin(), b.text.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
  }
  std::vector<bool> in_block(lines.size(), false);
  std::vector<size_t> first_after_above(lines.size(), 0);
  std::deque<std::vector<TextBlock>> joined_rows;  // two lines read as one; Lines point into them

  auto emit_lines = [&](const std::vector<std::tuple<const Line*, size_t, size_t>>& parts, bool personal,
                        const std::string& cue) {
    std::string text;
    std::vector<engine::BoundingBox> boxes;
    for (const auto& [at, a, b] : parts) {
      const Line& line = *at;
      const size_t s = line.tokens[a].cs, e = line.tokens[b - 1].ce;
      const std::vector<size_t> which = line.text.overlapping(*line.row, s, e);
      if (which.empty()) continue;
      text += (text.empty() ? "" : ", ") + line.text.text.substr(s, e - s);
      for (const auto& box : line_grouped_bboxes(line.text.narrowed(*line.row, which, s, e), page)) {
        boxes.push_back(box);
      }
    }
    for (const auto& box : boxes) out.push_back({text, "address", "prose", personal, box, "", "", cue});
  };

  // Address blocks: lines above a postcode line, each short, starting where it starts.
  for (size_t l = 0; l < lines.size(); ++l) {
    if (!digits[l]) continue;
    const Line& line = lines[l];
    if (line.tokens.empty() || line.tokens.size() > 7) continue;
    if (!HeaderPatterns::uk_postcode().search(line.text.text)) continue;
    const int64_t left = line.row->front().x;
    const int64_t height = std::max<int64_t>(1, line.row->front().height);
    size_t top = l;
    while (top > 0 && l - top < 4) {
      const Line& above = lines[top - 1];
      if (above.tokens.empty() || above.tokens.size() > 6) break;
      const TextBlock& first = above.row->front();
      if (std::abs(first.x - left) > 2 * height) break;
      if (lines[top].row->front().y - first.bottom() > 2 * height) break;
      const Token& lead = above.tokens.front();
      if (!(lead.capitalised || lead.all_caps || house_number(lead.core) || lead.initial)) break;
      // A person's name line opens the block; it is the names' to find.
      if (is_honorific(lead)) break;
      // Nor is a sign-off ("Regards") part of the address under it.
      if (is_sign_off_line(above.text.text)) break;
      const std::string last = above.text.text;
      if (!last.empty() && in(".!?", last.back()) && above.tokens.size() > 3) break;
      --top;
    }
    if (top == l) continue;
    // At least one line must read as a street, a flat or a house.
    bool street = false;
    for (size_t k = top; k < l && !street; ++k) {
      const std::vector<Token>& ts = lines[k].tokens;
      street = house_number(ts.front().core) || flat_word(ts.front().core) ||
               std::any_of(ts.begin(), ts.end(), [](const Token& t) { return street_words().count(t.core) > 0; });
    }
    if (!street) continue;
    bool code = false;
    for (size_t k = top; k <= l && !code; ++k) code = reads_as_code(lines[k].text.text);
    if (code) continue;
    std::string lower;
    // The line above the block counts when it could be a name line (a
    // letterhead's "Northwick Health Centre"), not a sentence of the letter.
    const bool name_above = top > 0 && !lines[top - 1].tokens.empty() && lines[top - 1].tokens.size() <= 6;
    for (size_t k = name_above ? top - 1 : top; k <= l; ++k) lower += to_lower_ascii(lines[k].text.text) + "\n";
    const bool organisation = org_address(lower);
    std::vector<std::tuple<const Line*, size_t, size_t>> parts;
    for (size_t k = top; k <= l; ++k) {
      parts.emplace_back(&lines[k], 0, lines[k].tokens.size());
      in_block[k] = true;
    }
    emit_lines(parts, !organisation, organisation ? "an organisation's address" : "address block");
  }

  // Street lines in running text: "of 14 Alder Close", "at Flat 3, 27 Mill
  // Road, Leeds". A sentence may carry one onto its next line ("of 14
  // Alder" / "Close, Leeds"): the two lines are read as one, and boxed line
  // by line.
  std::vector<bool> taken_from_above(lines.size(), false);
  for (size_t l = 0; l < lines.size(); ++l) {
    if (in_block[l] || !digits[l]) continue;
    const Line& line = lines[l];
    std::optional<Line> joined;
    if (carries_on(rows, l) && !in_block[l + 1]) {
      std::vector<TextBlock>& both = joined_rows.emplace_back(rows[l]);
      both.insert(both.end(), rows[l + 1].begin(), rows[l + 1].end());
      joined.emplace(both);
    }
    const size_t own = line.tokens.size();
    for (size_t k = taken_from_above[l] ? first_after_above[l] : 0; k < own; ++k) {
      std::optional<std::pair<size_t, size_t>> span = street_at(line, k);
      const Line* at = &line;
      // The joined reading, only where this line's own falls short of it:
      // none there, or one that ends the line on a comma ("14 Alder Close," /
      // "Leeds LS6 2AB"); "9 Elm Grove, Leeds" ending its line is whole.
      const bool open_end =
          span && span->second == own && line.tokens.back().stop_after && line.text.text[line.tokens.back().ce] == ',';
      if (joined && joined->tokens.size() > own && (!span || open_end)) {
        const auto longer = street_at(*joined, k);
        if (longer && longer->second > own && (!span || longer->second > span->second)) {
          span = longer;
          at = &*joined;
        }
      }
      if (!span) continue;
      const size_t from = at->tokens[span->first].s, to = at->tokens[span->second - 1].e;
      if (reads_as_code(std::string_view(at->text.text).substr(from, to - from))) {
        k = span->second - 1;
        if (span->second > own) break;
        continue;
      }
      // "our office at 1 Civic Way", "the Council, 3 High Street": the
      // organisation's own.
      std::string before;
      // A line that opens with the street takes the line above with it: a
      // letterhead's name ("Northwick Health Centre" / "12 Park Lane, …").
      if (k == 0 && l > 0 && !lines[l - 1].tokens.empty() && lines[l - 1].tokens.size() <= 6)
        before = to_lower_ascii(lines[l - 1].text.text) + " ";
      for (size_t b = (k >= 4 ? k - 4 : 0); b < k; ++b) before += line.tokens[b].lower + " ";
      std::string inside;
      for (size_t b = span->first; b < span->second; ++b) inside += at->tokens[b].lower + " ";
      const bool organisation = org_address(before + inside);
      emit_lines({{at, span->first, span->second}}, !organisation,
                 organisation ? "an organisation's address" : "street address");
      if (span->second > own) {
        // The next line's words up to the street's end are this street's.
        taken_from_above[l + 1] = true;
        first_after_above[l + 1] = span->second - own;
        break;
      }
      k = span->second - 1;
    }
  }
  return out;
}

}  // namespace

ProseFindings find_prose_people(const Rows& rows, int64_t page, bool names, bool addresses,
                                std::vector<NamedPerson>& people, std::vector<uint64_t>* word_keys) {
  // One reading of each line serves both passes.
  LazyLines lines(rows);
  ProseFindings found;
  if (names) found.names = Finder(rows, lines, page, people, word_keys).run();
  if (addresses) found.addresses = addresses_on(rows, lines, page);
  return found;
}

std::vector<engine::PiiMatch> find_prose_names(const Rows& rows, int64_t page, std::vector<NamedPerson>& people,
                                               std::vector<uint64_t>* word_keys) {
  return find_prose_people(rows, page, true, false, people, word_keys).names;
}

std::vector<engine::PiiMatch> find_prose_addresses(const Rows& rows, int64_t page) {
  std::vector<NamedPerson> none;
  return find_prose_people(rows, page, false, true, none, nullptr).addresses;
}

namespace {

// The mentions of `people` on the rows; the given name alone is a form only
// with `given_alone`.
std::vector<engine::PiiMatch> mentions(const Rows& rows, int64_t page, const std::vector<NamedPerson>& people,
                                       const std::vector<engine::PiiMatch>& found, bool given_alone) {
  std::vector<engine::PiiMatch> out;
  if (people.empty()) return out;
  // The forms each person may be mentioned by, longest first.
  struct Form {
    std::vector<std::string> words;  // "A" stands for an initial, matched with or without its full stop
    bool initial_first = false;
    const NamedPerson* person = nullptr;
  };
  std::vector<Form> forms;
  std::map<std::string, std::set<std::string>> given_to_surnames;
  for (const NamedPerson& p : people) {
    if (p.words.size() >= 2) given_to_surnames[p.words.front()].insert(p.words.back());
  }
  for (const NamedPerson& p : people) {
    if (p.words.empty()) continue;
    if (p.words.size() >= 2) {
      forms.push_back({p.words, false, &p});
      forms.push_back({{p.words.front().substr(0, 1), p.words.back()}, true, &p});
    }
    const std::string& given = p.words.front();
    const bool shared = given_to_surnames[given].size() > 1;
    if (given_alone && !shared && utf8_decode(given).size() >= 3 && !is_common_word(to_lower_ascii(given)) &&
        !never_in_name().count(to_lower_ascii(given))) {
      forms.push_back({{given}, false, &p});
    }
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const Form& a, const Form& b) { return a.words.size() > b.words.size(); });
  // The forms by their first word, longest first: a word is tried only
  // against the forms it can open.
  std::unordered_map<std::string, std::vector<const Form*>> by_first;
  for (const Form& f : forms) by_first[f.words.front()].push_back(&f);

  for (const auto& row : rows) {
    const Line line(row);
    const std::vector<Token>& ts = line.tokens;
    std::vector<bool> used(ts.size(), false);
    for (size_t k = 0; k < ts.size(); ++k) {
      const auto opening = by_first.find(ts[k].core);
      if (opening == by_first.end()) continue;
      for (const Form* form : opening->second) {
        const Form& f = *form;
        if (k + f.words.size() > ts.size()) continue;
        bool match = true;
        for (size_t w = 0; w < f.words.size() && match; ++w) {
          const Token& t = ts[k + w];
          match =
              !used[k + w] && (f.initial_first && w == 0 ? t.initial && t.core == f.words[0] : t.core == f.words[w]);
          // Only the last word may end a clause.
          if (w + 1 < f.words.size() && t.stop_after && !(f.initial_first && w == 0)) match = false;
        }
        if (!match) continue;
        const size_t a = k, b = k + f.words.size();
        const size_t s = ts[a].cs, e = ts[b - 1].ce;
        const std::vector<size_t> which = line.text.overlapping(row, s, e);
        if (which.empty()) continue;
        const std::vector<engine::BoundingBox> boxes = line_grouped_bboxes(line.text.narrowed(row, which, s, e), page);
        const bool boxed = std::any_of(boxes.begin(), boxes.end(), [&](const engine::BoundingBox& box) {
          return std::any_of(found.begin(), found.end(), [&](const engine::PiiMatch& m) {
            return m.bbox && m.pii_type == "person_name" && m.should_redact && boxes_overlap(*m.bbox, box);
          });
        });
        for (size_t w = a; w < b; ++w) used[w] = true;
        if (boxed) break;
        const NamedPerson& p = *f.person;
        const std::string cue = !p.document.empty() ? "also named in " + p.document + ", page " + std::to_string(p.page)
                                : p.page == page    ? std::string("also named on this page")
                                                    : "also named on page " + std::to_string(p.page);
        const std::string text = line.text.text.substr(s, e - s);
        for (const auto& box : boxes) out.push_back({text, "person_name", "prose", true, box, "", "", cue, p.document});
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<engine::PiiMatch> find_mentions(const Rows& rows, int64_t page, const std::vector<NamedPerson>& people,
                                            const std::vector<engine::PiiMatch>& found) {
  return mentions(rows, page, people, found, true);
}

bool names_in_full(const Rows& rows, const NamedPerson& person) {
  return person.words.size() >= 2 && !mentions(rows, 0, {person}, {}, false).empty();
}

}  // namespace velloran::detector
