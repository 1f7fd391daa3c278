/*
 * Builds the shared word lists by splitting literal text at whitespace into sets. Each accessor
 * keeps its set in a function-local static, so it is built on the first call, once even when
 * threads race, and the returned reference stays valid and unchanged afterwards. Adjacent literals
 * are glued together by the compiler, so a line that another follows must end in a space, or its
 * last word would fuse with the next line's first.
 */
#include "detector/word_lists.h"

#include <sstream>

namespace velloran::detector {

namespace {

// Reading with >> skips runs of whitespace and splits nowhere else, so "n/a" and "do-not-reply"
// stay whole while an entry of two words cannot be written. The set drops duplicates. `text` must
// not be null.
std::set<std::string> words_of(const char* text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

}  // namespace

// Lookups in this set are exact, so variants need entries of their own: "noreply" and "no-reply"
// are both listed. The foreign words are spelt without accents, and an accented spelling would not
// match.
const std::set<std::string>& default_role_names() {
  static const std::set<std::string> names = words_of(
      "accounts accueil admin administracion administrator amministrazione atendimento beschwerde "
      "beschwerden billing boekhouding buchhaltung clerk complaint complaints compliance comptabilite "
      "contabilidad contabilita contact contacto contato contatti data.protection datenschutz direction "
      "do-not-reply donotreply dpo empfang enquiries enquiry feedback finance foi freedomofinformation "
      "general helpdesk hr info informacion informacoes informazioni juridique klachten kontakt legal mail "
      "media no-reply noreply office ontvangst plaintes post prensa press presse quejas recepcion reception "
      "recht reclamaciones reclamacoes reclamations reclami registrar renseignements sales secretaria "
      "secretariat secretary segreteria sekretariat stampa support team vendite ventas verkoop vertrieb "
      "verwaltung webmaster zentrale");
  return names;
}

// Singular and plural are separate entries ("director", "directors"), since nothing here strips
// endings.
const std::set<std::string>& non_name_words() {
  // Built in a lambda called on the spot, so that two lists can be merged before the set becomes
  // const. A word added to both is stored once.
  static const std::set<std::string> words = [] {
    // Organisations, places, roles and report furniture.
    std::set<std::string> w = words_of(
        "access administrator administrators adviser advisor advisory agency all anglia annual appendix "
        "arriva assistant association authority avanti board both branch branches british cargo central "
        "chairman chairperson chairs chairwoman chief chiltern college commission committee company "
        "complaints coordinator coordinators corporation council councillor councillors country cross "
        "crossrail customer department deputy desk direct director directorate directors dispute disputes "
        "division divisions each east eastern either employee employees england enquiries enquiry european "
        "eurostar executive express federation first foundation freight gatwick general governor governors "
        "great group heathrow helpdesk high hospital information inspector inspectors institute international "
        "ireland junior kingdom limited london luton main manager managers member members merseyrail midland "
        "midlands national network north northern office officer officers ombudsman page panel panels partner "
        "partners passenger pennine personnel practitioner practitioners president private public rail "
        "railway railways reception regional regulator report representative representatives resolution "
        "review royal schedule school scotland scotrail secretariat secretaries secretary section sections "
        "senior service services south southern speed staff stansted statement supervisor supervisors "
        "supplement supplemental switchboard table team teams thameslink train trains transport treasurer "
        "treasurers tribunal trust trustee trustees unit united units university virgin wales warden wardens "
        "west western");
    // Family relationships, departments, and the headings of forms, minutes
    // and manuals: words a table's name column picks up when it is read
    // past its table, and that no reader takes for a name.
    for (const std::string& more : words_of(
             "address addresses also amount any apologies appendix arguments attendance attendees author authors "
             "background brother business carer chair class clerk comments conclusion contents correspondence daughter "
             "dependant dependent description details example examples facilities family father finance "
             "granddaughter grandfather grandmother grandson guardian human husband introduction legal lodger "
             "marketing matters minutes mother note notes operations other overview package payroll planning present "
             "procurement purpose references relationship remarks repairs resources see signature sister son "
             "spouse stepdaughter stepson summary tenant usage value values wife"))
      w.insert(more);
    return w;
  }();
  return words;
}

// Meant for a whole cell, not for a word within one: "n" and "y" are here, and "y" is also a name
// particle below, so testing the single words of a name against this set would reject names that
// contain it.
const std::set<std::string>& never_name_values() {
  static const std::set<std::string> values = words_of(
      "absent complete fail false incomplete n n/a na nil no none other pass pending present tba tbc true "
      "unknown y yes");
  return values;
}

// Entries carry no hyphen, so the caller must cut it off first: "tex-announce" is looked up as
// "announce". The single letter "l" matches only when it is the whole ending, as in "tex-l".
const std::set<std::string>& mailing_list_suffixes() {
  static const std::set<std::string> words =
      words_of("announce bugs commits devel discuss help l owner request subscribe unsubscribe users");
  return words;
}

// These are single words, so a compound such as "van der" is found only by looking up "van" and
// "der" one after the other.
const std::set<std::string>& name_particles() {
  static const std::set<std::string> words =
      words_of("al ap bin binti bint da dal de del della den der di do dos du el la le mac ten ter van von y");
  return words;
}

// Holds one-letter and two-letter areas side by side ("l" and "ls", "e" and "ec"). A lookup needs
// all the letters before the first digit and nothing more: "sw1a" is not found, "sw" is, and
// taking just the first letter of "ls1" would find "l", a different area.
const std::set<std::string>& uk_postcode_areas() {
  static const std::set<std::string> areas = words_of(
      "ab al b ba bb bd bf bh bl bn br bs bt bx ca cb cf ch cm co cr ct cv cw da dd de dg dh dl dn dt dy e ec eh "
      "en ex fk fy g gl gu gy ha hd hg hp hr hs hu hx ig im ip iv je ka kt kw ky l la ld le ll ln ls lu m me mk "
      "ml n ne ng nn np nr nw ol ox pa pe ph pl po pr rg rh rm s sa se sg sk sl sm sn so sp sr ss st sw sy ta td "
      "tf tn tq tr ts tw ub w wa wc wd wf wn wr ws wv yo ze");
  return areas;
}

}  // namespace velloran::detector
