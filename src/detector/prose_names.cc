// The names pass of the running-text reader: a person named by a cue (an
// honorific or rank, a greeting, a sign-off, a header, a relationship), a
// given name with a surname (kept for the operator), and the other mentions
// of the people a document names with strong evidence.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>

#include "common/text.h"
#include "common/unicode.h"
#include "detector/prose_people.h"
#include "detector/prose_text.h"
#include "detector/word_lists.h"

namespace velloran::detector {

namespace {

using namespace prose;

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

using namespace prose;

// A given name of the curated list or of the many languages' lists.
bool is_given_name(const std::string& word) { return is_listed_given_name(word) || is_known_given_name(word); }

const WordSet& salutations() {
  static const WordSet w = words_of("Dear Hi Hello Hey Morning Afternoon Evening Hiya Dearest");
  return w;
}

// Header labels (lower case, without the colon) and what they say.
const char* header_cue(const std::string& label) {
  static const WordSet mail = words_of("from to cc bcc sender reply-to sent_by on_behalf_of");
  static const WordSet minutes = words_of(
      "present attendees attending apologies chair chaired_by minutes_by note_taker minute_taker "
      "visited_by seen_by prepared_by written_by completed_by author interviewer interviewee caller spoke_to "
      "spoke_with call_taken_by handled_by dealt_with_by reviewed_by checked_by approved_by signed_by "
      "assigned_to allocated_to referred_by reported_by");
  static const WordSet labels = words_of(
      "name full_name client resident tenant patient pupil child parent carer contact next_of_kin "
      "complainant requester applicant witness data_subject claimant victim suspect");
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
      "client patient tenant resident brother-in-law sister-in-law mother-in-law father-in-law son-in-law "
      "daughter-in-law stepbrother stepsister half-brother half-sister godmother godfather");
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

// Jobs that say a person is meant ("worker" of "key worker").
const WordSet& jobs() {
  static const WordSet w = words_of(
      "worker officer manager teacher nurse doctor solicitor adviser advisor coordinator co-ordinator chair "
      "chairperson lead practitioner therapist psychologist psychiatrist paediatrician midwife visitor "
      "headteacher head senco caseworker keyworker");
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

// "4471", "4471A": an officer's collar number.
bool is_collar_number(const Token& t) {
  if (t.core.size() < 2 || t.core.size() > 6 || t.s != t.cs || t.stop_after) return false;
  size_t digits = 0;
  while (digits < t.core.size() && std::isdigit(static_cast<unsigned char>(t.core[digits]))) ++digits;
  return digits >= 2 && digits + (digits < t.core.size() ? 1 : 0) == t.core.size() &&
         (digits == t.core.size() || std::isupper(static_cast<unsigned char>(t.core.back())));
}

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
    NamedPerson person;
    person.words = std::move(person_words);
    if (person.words.empty()) {
      for (size_t k = a; k < b; ++k) {
        if (!line.tokens[k].initial) person.words.push_back(line.tokens[k].core);
      }
    }
    person.page = page_;
    for (const engine::BoundingBox& box : line_grouped_bboxes(line.text.narrowed(*line.row, which, s, e), page_)) {
      out_.push_back(
          {text, "person_name", "prose", strong, box, "", "", cue, "", strong ? joined_words(person.words) : ""});
    }
    if (!strong) return;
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
      if (!cue && labels_a_person(ts, n)) cue = "labelled name";
      start = n;
    }
    if (cue) {
      // The list ends at the next field's label ("Pupil: Oliver Thornton  Year: 9").
      size_t to = start;
      while (to < ts.size() && !(to > start && ts[to].colon)) ++to;
      names_in_list(l, start, to, cue);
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
      // A number ends the names: an address or a date follows them.
      if (std::isdigit(static_cast<unsigned char>(t.core[0]))) break;
      // An honorific's name is the honorific pass's ("Parent: Mrs Sarah Thornton").
      if (is_honorific(t)) {
        ++k;
        while (k < to && ts[k - 1].stop_after == false && (ts[k].capitalised || ts[k].initial)) ++k;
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
      std::optional<std::pair<size_t, size_t>> run = name_run(lines_[l], k, true);
      if (run && run->second > to) {
        // The name ends where the list does; it must still end on a word.
        size_t e = to;
        while (e > run->first && (ts[e - 1].initial || ts[e - 1].never)) --e;
        run = e > run->first ? std::optional(std::make_pair(run->first, e)) : std::nullopt;
      }
      if (run) {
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
    // A statement's maker: "I, Chloe Barnes, of 3 Rectory Lane, will say …".
    if (ts.size() >= 3 && ts[0].core == "I" && ts[0].stop_after && lines_[l].text.text[ts[0].ce] == ',') {
      const auto run = name_run(lines_[l], 1, true);
      if (run && ts[run->second - 1].stop_after && lines_[l].text.text[ts[run->second - 1].ce] == ',')
        emit(l, run->first, run->second, true, "a statement's maker");
      return;
    }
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
      if ((relations().count(owner.lower) || roles().count(owner.lower)) && !owner.stop_after && relation.opens &&
          lines_[l].text.text[relation.s] == '(' && relation.capitalised && !relation.never &&
          (!is_common_word(relation.lower) || is_given_name(relation.core))) {
        // "another pupil (Ryan Mitchell)", "her partner (Jamal Osei)"; not "a child (Year 9)".
        k = name_after_cue(l, k + 1, "after '" + owner.lower + "'");
        continue;
      }
      if (!owner.stop_after && articles().count(owner.lower)) {
        // "the school nurse Joanne Pike", "the duty social worker, Lisa Chambers":
        // an article, up to two words in lower case, a role or a job.
        size_t j = k + 1;
        while (j < ts.size() && j < k + 3 && !ts[j].stop_after && ts[j].core == ts[j].lower &&
               !roles().count(ts[j].lower) && !jobs().count(ts[j].lower)) {
          ++j;
        }
        if (j > k + 1 && j + 1 < ts.size() && ts[j].core == ts[j].lower &&
            (roles().count(ts[j].lower) || jobs().count(ts[j].lower))) {
          const bool comma = ts[j].stop_after && lines_[l].text.text[ts[j].ce] == ',';
          if ((comma || (!ts[j].stop_after && is_given_name(ts[j + 1].core))) && ts[j].e - ts[j].ce <= 1) {
            std::string phrase;
            for (size_t w = k; w <= j; ++w) phrase += (w > k ? " " : "") + ts[w].lower;
            k = name_after_cue(l, j + 1, "after '" + phrase + "'");
            continue;
          }
        }
      }
      if (!relations().count(relation.lower) && !roles().count(relation.lower)) continue;
      if (relation.stop_after && relation.e - relation.ce > 1) continue;  // "son." ends the sentence
      std::string cue;
      if (owner.lower.size() <= 5 && !owner.stop_after && possessives().count(owner.lower) &&
          relations().count(relation.lower)) {
        cue = "after '" + owner.lower + " " + relation.lower + "'";
      } else if (owner.possessive && (owner.capitalised ? !owner.never : relations().count(owner.lower) > 0) &&
                 relations().count(relation.lower)) {
        // Someone's own: "Ms Kaur's daughter Jasmine", "his mum's boyfriend, Craig".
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

  // The label [0, n) names a person by who they are: its last word is a
  // relation, a role or a job ("Parent/Carer:", "Key worker:", "Social
  // worker allocated:"); "Child's school:" is not.
  static bool labels_a_person(const std::vector<Token>& ts, size_t n) {
    auto person_noun = [](const std::string& lower) {
      for (size_t from = 0; from <= lower.size();) {
        size_t to = lower.find('/', from);
        if (to == std::string::npos) to = lower.size();
        const std::string part = lower.substr(from, to - from);
        if (relations().count(part) || roles().count(part) || jobs().count(part)) return true;
        from = to + 1;
      }
      return false;
    };
    if (n == 0) return false;
    if (person_noun(ts[n - 1].lower)) return true;
    const bool handed = ts[n - 1].lower == "allocated" || ts[n - 1].lower == "assigned";
    return handed && n >= 2 && person_noun(ts[n - 2].lower);
  }

  // Token `k` is a family relation or a carer and `k + 1` is "of", with a
  // capitalised word or an honorific after it.
  static bool relation_of(const std::vector<Token>& ts, size_t k) {
    if (k + 2 >= ts.size() || ts[k].stop_after || ts[k + 1].lower != "of" || ts[k + 1].stop_after) return false;
    if (!relations().count(ts[k].lower) || roles().count(ts[k].lower)) return false;
    return ts[k + 2].capitalised || is_honorific(ts[k + 2]);
  }

  // Token `k` opens a bracket whose first words say who someone is: a
  // relation, a role, or a job ("(mother)", "(your key worker)",
  // "(Duty Social Worker)").
  static bool described_in_brackets(const Line& line, size_t k) {
    const std::vector<Token>& ts = line.tokens;
    if (k >= ts.size() || !ts[k].opens || line.text.text[ts[k].s] != '(') return false;
    for (size_t j = k; j < ts.size() && j < k + 3; ++j) {
      if (relations().count(ts[j].lower) || roles().count(ts[j].lower) || jobs().count(ts[j].lower)) return true;
      if (ts[j].closes) break;
    }
    return false;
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
        // A name with who they are in brackets after it is a person's:
        // "Ahmed Khan (your key worker)", "Jane Doe (mother)".
        if (described_in_brackets(lines_[l], run->second)) {
          emit(l, a, run->second, true, "described in brackets");
        } else {
          emit(l, a, run->second, false, "listed given name");
        }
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

}  // namespace

namespace prose {

std::vector<engine::PiiMatch> names_on(const Rows& rows, LazyLines& lines, int64_t page,
                                       std::vector<NamedPerson>& people, std::vector<uint64_t>* word_keys) {
  return Finder(rows, lines, page, people, word_keys).run();
}

}  // namespace prose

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
        const std::string cue = p.page <= 0 ? std::string("the data subject's name")
                                : !p.document.empty()
                                    ? "also named in " + p.document + ", page " + std::to_string(p.page)
                                : p.page == page ? std::string("also named on this page")
                                                 : "also named on page " + std::to_string(p.page);
        const std::string text = line.text.text.substr(s, e - s);
        for (const auto& box : boxes)
          out.push_back({text, "person_name", "prose", true, box, "", "", cue, p.document, joined_words(p.words)});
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

std::set<std::string> named_in_full(const Rows& rows, const std::vector<NamedPerson>& people) {
  std::vector<NamedPerson> full;
  for (const NamedPerson& p : people) {
    if (p.words.size() >= 2) full.push_back(p);
  }
  std::set<std::string> out;
  for (const engine::PiiMatch& m : mentions(rows, 0, full, {}, false)) out.insert(m.person);
  return out;
}

}  // namespace velloran::detector
