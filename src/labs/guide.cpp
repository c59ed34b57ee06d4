/*
 * Holds the fixed lists of event and part names for each kind of lab bench, and checks a lab's
 * guide against them. The lists are built into one static table on first use and handed out as
 * pointers, so lookups and validation read the same strings. A guide goes through normalise first,
 * which edits it in place, then validate, which changes nothing and returns the first failure it
 * meets. In the other order, terms that differ just in case or outer spaces would pass as
 * distinct. Validation settles the kind and the counts, then goes through steps, cards, terms and
 * notes.
 */
#include "labs/guide.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/utf8.h"

namespace velkora::labs {

using namespace practical;

namespace {

// Upper bounds on list sizes, all inclusive. Steps also need at least one entry, while cards,
// terms and notes may be empty.
constexpr std::size_t kSteps = 20;
constexpr std::size_t kCards = 8;
constexpr std::size_t kTerms = 20;
constexpr std::size_t kNotes = 20;
// Text limits handed to guideText, which measures with utf8::Count and refuses a count above the
// limit: a step of 400 characters passes and one of 401 fails.
constexpr std::size_t kStepText = 400;
constexpr std::size_t kCardTitle = 60;
constexpr std::size_t kCardText = 600;
constexpr std::size_t kTerm = 40;
constexpr std::size_t kMeans = 300;
constexpr std::size_t kSee = 300;
constexpr std::size_t kWhy = 500;

// Matched exactly, so "Bench" is refused. The failure message in validateSteps spells these places
// out in prose, so a new place needs that message changed too.
constexpr std::string_view kPlaces[] = {"bench", "table", "graph"};
constexpr std::string_view kIcons[] = {"rule",   "graph",  "target", "clock", "reaction",
                                       "colour", "volume", "repeat", "eye",   "care"};
constexpr std::string_view kPictures[] = {"oscillation", "meniscus"};

// Taking the array by reference lets N be deduced, so a list can grow without a size to keep in
// step. An empty string is not in any of the three lists, so a field that may be left out must be
// tested for empty before the call.
template <std::size_t N>
bool oneOf(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// One row of the literal table below, used just while the lookup maps are being built.
struct Bench {
  std::string_view kind;
  std::vector<std::string_view> events;
  std::vector<std::string_view> parts;
};

// Joins the list once, up front, so that failure messages can print it without rebuilding it. The
// separator goes before each entry but the first: {"length", "bob"} gives "length, bob", and a
// single name gets no comma.
BenchNames names(std::vector<std::string_view> list) {
  BenchNames out{std::move(list), ""};
  for (std::size_t i = 0; i < out.Names.size(); ++i) {
    if (i > 0) out.Joined += ", ";
    out.Joined += out.Names[i];
  }
  return out;
}

// Both maps are filled from the same rows and so have the same keys. Keys and names are views of
// string literals, which outlive the temporary rows they are copied from.
struct Tables {
  std::map<std::string_view, BenchNames> events;
  std::map<std::string_view, BenchNames> parts;
};

const Tables& tables() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. It is const, so later readers need no lock.
  static const Tables t = [] {
    // The order within each list is the order messages print, and tests compare some of the joined
    // lists word for word. Names differ between kinds: titration and construction have neither
    // "record" nor "complete", so a guide for them cannot use those events.
    const std::vector<Bench> benches = {
        {"pendulum",
         {"length", "release", "started", "timed", "record", "complete"},
         {"length", "bob", "watch", "record"}},
        {"ohm",
         {"key_closed", "current_set", "key_opened", "record", "complete"},
         {"current", "key", "rheostat", "reading"}},
        {"titration",
         {"fill", "pipette", "indicator", "near", "end", "past", "initial", "final"},
         {"setup", "tap", "reading"}},
        {"food_tests",
         {"reagent", "heated", "positive_iodine", "positive_benedict", "positive_biuret",
          "positive_sudan", "negative", "record", "complete"},
         {"sample", "test", "reagents", "conclude"}},
        {"osmosis",
         {"weigh_before", "record_before", "immerse", "all_immersed", "wait", "take_out", "blot",
          "weigh_after", "record_after", "complete"},
         {"strip", "handle", "time", "balance"}},
        {"hooke",
         {"load", "level", "record", "beyond_limit", "unloaded", "permanent", "complete"},
         {"masses", "eye", "reading"}},
        {"refraction",
         {"angle", "p3", "p4", "lifted", "record", "complete"},
         {"angle", "p3", "p4", "draw", "reading"}},
        {"moments",
         {"load", "unknown", "balanced", "record", "complete"},
         {"load", "knife", "reading"}},
        {"rates",
         {"measure", "warmed", "acid", "gone", "timed", "record", "complete"},
         {"mixture", "flask", "watch", "record"}},
        {"salts",
         {"reagent", "precipitate", "dissolved", "gas", "ammonia", "milky", "ring", "flame",
          "record", "complete"},
         {"sample", "test", "reagents", "conclude"}},
        {"electrolysis",
         {"key_closed", "current_set", "started", "key_opened", "let_out", "pop", "relight",
          "put_in", "take_out", "rinse", "dry", "weigh", "carbon", "record", "complete"},
         {"circuit", "watch", "tubes", "plates", "reading"}},
        {"microscope",
         {"lamp", "close", "sharp", "objective", "micrometer", "onion", "cracked", "record",
          "complete"},
         {"light", "knobs", "reading"}},
        {"photosynthesis",
         {"dark", "shield", "lamp", "moved", "started", "minute", "extra", "record", "complete"},
         {"setup", "lamp", "watch", "tally", "record"}},
        {"enzymes",
         {"bath", "at_temperature", "mix", "spot", "blue_black", "purple", "starch_gone", "control",
          "record", "complete"},
         {"bath", "tubes", "watch", "reading"}},
        {"chromatography",
         {"line", "felt", "spot", "blot", "uncovered", "stand", "drowned", "ink", "separating",
          "near_top", "top", "out", "mark", "lost", "dry", "front", "record", "complete"},
         {"line", "spots", "tank", "watch", "front", "rule"}},
        {"lens",
         {"place", "sharp", "past", "record", "complete"},
         {"lens", "screen", "rule", "reading"}},
        {"spring_oscillation",
         {"load", "pin", "pull", "release", "started", "timed", "record", "complete", "off_hook",
          "overstretched"},
         {"masses", "pin", "hanger", "watch", "record"}},
        {"slide_wire",
         {"key_closed", "key_opened", "connect", "box", "across", "ends", "same_way", "slam",
          "rough", "protect_off", "balance", "drag", "record", "complete"},
         {"key", "cell", "box", "jockey", "galvanometer", "protective", "rule", "reading"}},
        {"calorimetry",
         {"trial",     "balance",    "pour",     "jacket", "lid",     "stir",
          "steady",    "lift",       "block_in", "slow",   "highest", "dry",
          "ice_in",    "wet_ice",    "melted",   "lowest", "oil",     "lag",
          "switch_on", "switch_off", "started",  "record", "complete"},
         {"trial", "balance", "calorimeter", "stirrer", "block", "ice", "thermometer", "reading",
          "circuit", "watch"}},
        {"prism",
         {"angle", "p3", "p4", "lifted", "aimed", "graze", "total", "record", "complete"},
         {"angle", "p3", "p4", "draw", "reading", "aim", "turn"}},
        {"concave_mirror",
         {"place", "sway", "lost", "apart", "together", "past", "record", "complete"},
         {"object", "eye", "pin", "rule", "reading"}},
        {"resonance_tube",
         {"fork", "short", "strike", "faint", "past", "loudest", "second", "record", "complete"},
         {"forks", "strike", "tube", "meter", "rule", "thermometer", "reading"}},
        {"induction",
         {"zero", "tested", "row", "push", "pull", "still", "peak", "late", "coil", "clamp",
          "supply_on", "supply_off", "vp_set", "load_on", "load_off", "tripped", "record",
          "complete"},
         {"zero", "test", "row", "magnet", "coil", "galvanometer", "freeze", "reading", "yoke",
          "supply", "meters", "load"}},
        {"photoelectric",
         {"lid", "dark", "filter", "flows", "sensitive", "overload", "coarse_zero", "cutoff",
          "beyond", "stray", "iris", "record", "complete"},
         {"lid", "shutter", "filters", "iris", "potentiometer", "voltmeter", "microammeter",
          "range", "reading"}},
        {"gm_counter",
         {"boxed", "out", "placed", "moved", "shake", "separated", "started", "absorber", "paper",
          "lead", "count", "counted", "early", "short", "late", "background", "record", "complete"},
         {"box", "source", "bottle", "tube", "rule", "absorbers", "scaler", "gate", "watch",
          "record"}},
        {"construction",
         {"line", "ruler", "radius", "arc", "circle", "point", "crossing", "label", "protractor"},
         {"sheet", "pencil", "ruler", "compasses", "point", "protractor", "names", "lens"}},
    };
    Tables out;
    for (const Bench& b : benches) {
      // emplace keeps the first entry for a key, so a second row with the same kind would be
      // dropped without a sign; each kind needs a single row.
      out.events.emplace(b.kind, names(b.events));
      out.parts.emplace(b.kind, names(b.parts));
    }
    return out;
  }();
  return t;
}

// Returns a pointer into the map itself, not a copy. It stays valid because the tables are never
// changed after they are built. An unknown kind gives null, which callers must test.
const BenchNames* find(const std::map<std::string_view, BenchNames>& table, std::string_view kind) {
  auto it = table.find(kind);
  return it == table.end() ? nullptr : &it->second;
}

void trim(std::string& s) {
  // Builds a separate string before assigning, so the result does not depend on whether utf8::Trim
  // hands back a view into s.
  s = std::string(utf8::Trim(s));
}

// Stops at the first bad step. The kind serves the messages alone; what is allowed comes from the
// two name lists.
Result<void> validateSteps(const LabGuide& g, std::string_view kind, const BenchNames& events,
                           const BenchNames& parts) {
  for (std::size_t i = 0; i < g.Steps.size(); ++i) {
    const GuideStep& s = g.Steps[i];
    // Messages count from one, so Steps[2] is reported as step 3.
    const std::size_t n = i + 1;
    if (auto r = guideText(Sprintf("step %d of the guide", n), s.Text, kStepText); !r) return r;
    if (!oneOf(kPlaces, s.Where)) {
      return Fail(
          Errorf("step %d of the guide is done at the bench, in the table or on the graph", n));
    }
    // An empty Done or Focus means the step names no event or part, and is accepted. Several steps
    // may share one event, as nothing here compares steps with each other.
    if (!s.Done.empty() && !events.Has(s.Done)) {
      return Fail(Errorf(
          "step %d of the guide is completed by %q, which a %s bench never says (it says %s)", n,
          s.Done, kind, events.Joined));
    }
    if (!s.Focus.empty() && !parts.Has(s.Focus)) {
      return Fail(
          Errorf("step %d of the guide points at %q, which a %s bench does not have (it has %s)", n,
                 s.Focus, kind, parts.Joined));
    }
  }
  return Ok();
}

Result<void> validateCards(const LabGuide& g) {
  for (std::size_t i = 0; i < g.Cards.size(); ++i) {
    const GuideCard& c = g.Cards[i];
    const std::size_t n = i + 1;
    // The icon is required: an empty one fails here, before the title or text is looked at.
    if (!oneOf(kIcons, c.Icon)) {
      return Fail(Errorf("card %d of the guide has no such icon as %q", n, c.Icon));
    }
    if (auto r = guideText(Sprintf("the title of card %d of the guide", n), c.Title, kCardTitle);
        !r) {
      return r;
    }
    if (auto r = guideText(Sprintf("card %d of the guide", n), c.Text, kCardText); !r) return r;
  }
  return Ok();
}

Result<void> validateTerms(const LabGuide& g) {
  for (std::size_t i = 0; i < g.Terms.size(); ++i) {
    const GuideTerm& t = g.Terms[i];
    const std::size_t n = i + 1;
    if (auto r = guideText(Sprintf("term %d of the guide", n), t.Term, kTerm); !r) return r;
    // Comes after guideText, so an empty term is reported as empty, and before the messages below
    // that quote the term.
    if (t.Term.find('$') != std::string::npos) {
      return Fail(Errorf("term %d of the guide is a word or phrase, not maths", n));
    }
    // Compares with earlier terms alone, so a repeat is reported at its second place. The match is
    // exact: "bob" and "Bob" count as two terms unless normalise has lowered them.
    for (std::size_t j = 0; j < i; ++j) {
      if (g.Terms[j].Term == t.Term) return Fail(Errorf("the guide gives %q twice", t.Term));
    }
    if (auto r = guideText(Sprintf("the meaning of %q", t.Term), t.Means, kMeans); !r) return r;
    if (!t.Picture.empty() && !oneOf(kPictures, t.Picture)) {
      return Fail(Errorf("the guide has no picture called %q", t.Picture));
    }
  }
  return Ok();
}

Result<void> validateNotes(const LabGuide& g, std::string_view kind, const BenchNames& events) {
  for (std::size_t i = 0; i < g.Notes.size(); ++i) {
    const GuideNote& note = g.Notes[i];
    const std::size_t n = i + 1;
    // Unlike a step's Done, On may not be empty, since no bench lists an empty name.
    if (!events.Has(note.On)) {
      return Fail(
          Errorf("note %d of the guide is shown on %q, which a %s bench never says (it says %s)", n,
                 note.On, kind, events.Joined));
    }
    // One note per event also caps the notes by the bench's own list: pendulum has six events, so
    // a seventh note fails here or above although kNotes allows 20.
    for (std::size_t j = 0; j < i; ++j) {
      if (g.Notes[j].On == note.On) {
        return Fail(Errorf("the guide has two notes for %q: one event, one note", note.On));
      }
    }
    if (auto r = guideText(Sprintf("what is seen in note %d of the guide", n), note.See, kSee);
        !r) {
      return r;
    }
    if (auto r = guideText(Sprintf("the reason in note %d of the guide", n), note.Why, kWhy); !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace

// Exact, case-sensitive search through a short list.
bool BenchNames::Has(std::string_view name) const {
  return std::find(Names.begin(), Names.end(), name) != Names.end();
}

const BenchNames* benchEvents(std::string_view kind) {
  return find(tables().events, kind);
}

const BenchNames* benchParts(std::string_view kind) {
  return find(tables().parts, kind);
}

// Where, Done, Focus, Icon, Picture and On are left as they are, so a place of " bench" still
// fails validate. A text of blanks alone becomes empty here and is then refused; without this step
// its blanks would count as characters.
void normalise(std::optional<LabGuide>& guide) {
  if (!guide) return;
  for (GuideStep& s : guide->Steps) trim(s.Text);
  for (GuideCard& c : guide->Cards) {
    trim(c.Title);
    trim(c.Text);
  }
  for (GuideTerm& t : guide->Terms) {
    t.Term = utf8::Lower(utf8::Trim(t.Term));
    trim(t.Means);
  }
  for (GuideNote& n : guide->Notes) {
    trim(n.See);
    trim(n.Why);
  }
}

// The name is passed as an argument to %s and not as the format, so a term such as "50%" inside it
// prints unchanged.
Result<void> guideText(std::string_view name, std::string_view text, std::size_t limit) {
  if (text.empty()) return Fail(Errorf("%s is empty", name));
  if (utf8::Count(text) > limit)
    return Fail(Errorf("%s is longer than %d characters", name, limit));
  return Ok();
}

Result<void> validate(const std::optional<LabGuide>& guide, std::string_view kind) {
  // Tested before the kind, so a lab whose kind has no bench passes as long as it carries no
  // guide.
  if (!guide) return Ok();
  const BenchNames* events = benchEvents(kind);
  const BenchNames* parts = benchParts(kind);
  if (events == nullptr || parts == nullptr) {
    return Fail(Errorf("a %s lab has no bench to guide", kind));
  }
  const LabGuide& g = *guide;
  // Sizes are checked before any entry, which also keeps the pairwise searches for repeats down to
  // 20 entries.
  if (g.Steps.empty() || g.Steps.size() > kSteps) {
    return Fail(Errorf("a lab's guide needs 1 to %d steps", kSteps));
  }
  if (g.Cards.size() > kCards || g.Terms.size() > kTerms || g.Notes.size() > kNotes) {
    return Fail(Errorf("a lab's guide has at most %d cards, %d terms and %d notes", kCards, kTerms,
                       kNotes));
  }
  // The order decides which message is returned when several parts are wrong, and tests depend on
  // it.
  if (auto r = validateSteps(g, kind, *events, *parts); !r) return r;
  if (auto r = validateCards(g); !r) return r;
  if (auto r = validateTerms(g); !r) return r;
  return validateNotes(g, kind, *events);
}

}  // namespace velkora::labs
