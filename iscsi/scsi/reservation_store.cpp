#include "iscsi/scsi/reservation_store.h"

#include <utility>

namespace vandelor::iscsi::scsi {
namespace {

// One target alone changes the file, so the version never moves under it.
class FileReservationStore final : public ReservationStore {
 public:
  explicit FileReservationStore(std::unique_ptr<ReservationFile> file) : file_(std::move(file)) {}

  bool Shared() const override { return false; }
  int Load(StoredReservations& out) override {
    auto kept = file_->Load();
    kept_ = kept.has_value();
    out.state = kept ? std::move(*kept) : ReservationState{};
    return 0;
  }
  // Without APTPL a restart forgets the state, so the file goes with the flag.
  int Save(const ReservationState& state, std::uint64_t) override {
    if (state.aptpl) {
      const int error = file_->Save(state);
      if (error == 0) kept_ = true;
      return error;
    }
    if (!kept_) return 0;
    const int error = file_->Remove();
    if (error == 0) kept_ = false;
    return error;
  }

 private:
  const std::unique_ptr<ReservationFile> file_;
  bool kept_ = false;
};

}  // namespace

std::unique_ptr<ReservationStore> MakeFileReservationStore(std::unique_ptr<ReservationFile> file) {
  return std::make_unique<FileReservationStore>(std::move(file));
}

}  // namespace vandelor::iscsi::scsi
