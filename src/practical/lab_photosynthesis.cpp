/*
 * Binds the pondweed bench's JSON to PhotosynthesisLab and to the elements of its rows list, which
 * follow the table's rows by position.
 */
#include "practical/lab_photosynthesis.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<PhotosynthesisRow>& Binding<PhotosynthesisRow>::Get() {
  // The row's one field is marked kOmit, yet a row with the flag false still needs its place in
  // the list. If only the second row has the extra, dropping the first would move the extra to row
  // one.
  static const Members<PhotosynthesisRow> m = {
      field("extra_hydrogencarbonate", &PhotosynthesisRow::ExtraHydrogencarbonate, kOmit),
  };
  return m;
}

const Members<PhotosynthesisLab>& Binding<PhotosynthesisLab>::Get() {
  static const Members<PhotosynthesisLab> m = {
      field("distance_column", &PhotosynthesisLab::DistanceColumn),
      field("count_column", &PhotosynthesisLab::CountColumn),
      field("slope", &PhotosynthesisLab::Slope),
      field("max_rate", &PhotosynthesisLab::MaxRate),
      field("extra_max_rate", &PhotosynthesisLab::ExtraMaxRate),
      field("room_light", &PhotosynthesisLab::RoomLight),
      field("room_c", &PhotosynthesisLab::RoomC),
      field("warming_c", &PhotosynthesisLab::WarmingC),
      field("rows", &PhotosynthesisLab::Rows),
  };
  return m;
}

}  // namespace velkora::practical::bind
