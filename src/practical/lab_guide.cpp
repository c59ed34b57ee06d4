/*
 * Binds the lab guide to JSON, the guide's table taking in the steps, cards, terms and notes
 * through its four lists. Steps is the one list not marked kOmit. A step's done and a note's on
 * both name bench events, so renaming an event means changing both.
 */
#include "practical/lab_guide.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<GuideStep>& Binding<GuideStep>::Get() {
  // An empty done means the step is ticked by hand, so a step without that key is a valid one.
  static const Members<GuideStep> m = {
      field("text", &GuideStep::Text),
      field("where", &GuideStep::Where),
      field("done", &GuideStep::Done, kOmit),
      field("focus", &GuideStep::Focus, kOmit),
  };
  return m;
}

const Members<GuideCard>& Binding<GuideCard>::Get() {
  static const Members<GuideCard> m = {
      field("icon", &GuideCard::Icon),
      field("title", &GuideCard::Title),
      field("text", &GuideCard::Text),
  };
  return m;
}

const Members<GuideTerm>& Binding<GuideTerm>::Get() {
  // The empty string is one of picture's listed values, so a term can go without the key.
  static const Members<GuideTerm> m = {
      field("term", &GuideTerm::Term),
      field("means", &GuideTerm::Means),
      field("picture", &GuideTerm::Picture, kOmit),
  };
  return m;
}

const Members<GuideNote>& Binding<GuideNote>::Get() {
  static const Members<GuideNote> m = {
      field("on", &GuideNote::On),
      field("see", &GuideNote::See),
      field("why", &GuideNote::Why),
  };
  return m;
}

const Members<LabGuide>& Binding<LabGuide>::Get() {
  static const Members<LabGuide> m = {
      field("steps", &LabGuide::Steps),
      field("cards", &LabGuide::Cards, kOmit),
      field("terms", &LabGuide::Terms, kOmit),
      field("notes", &LabGuide::Notes, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
