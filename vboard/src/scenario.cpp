// A run's receiver, sensor and scenario set-up, and the serial receiver
// that can stand in for the model.
#include <functional>
#include <stdexcept>
#include <utility>

#include "devices/bme280_model.h"
#include "mcu_side.h"
#include "vboard/clock_board.h"
#include "vboard/input_file.h"
#include "vboard/serial_source.h"
#include "vboard/wiring.h"

namespace vboard {

devices::GnssFix toGnssFix(FixState f) {
  switch (f) {
    case FixState::NoTime: return devices::GnssFix::NoTime;
    case FixState::TimeOnly: return devices::GnssFix::TimeOnly;
    case FixState::Fix: break;
  }
  return devices::GnssFix::Fix;
}

namespace {

struct DialectNamed {
  Dialect dialect;
  const char* name;
  devices::GnssDialect model;
};
constexpr DialectNamed kDialects[] = {{Dialect::M8, "m8", devices::GnssDialect::M8},
                                      {Dialect::GpsOnly, "gps", devices::GnssDialect::GpsOnly},
                                      {Dialect::Nmea21, "nmea21", devices::GnssDialect::Nmea21},
                                      {Dialect::ColdStart, "coldstart", devices::GnssDialect::ColdStart},
                                      {Dialect::Overfill, "overfill", devices::GnssDialect::Overfill}};

}  // namespace

const char* dialectName(Dialect dialect) {
  for (const DialectNamed& d : kDialects) {
    if (d.dialect == dialect) return d.name;
  }
  return kDialects[0].name;
}

std::optional<Dialect> dialectNamed(const std::string& name) {
  for (const DialectNamed& d : kDialects) {
    if (name == d.name) return d.dialect;
  }
  return std::nullopt;
}

std::string dialectNames() {
  std::string names;
  for (const DialectNamed& d : kDialects) names += (names.empty() ? "" : ", ") + std::string(d.name);
  return names;
}

devices::GnssDialect toGnssDialect(Dialect dialect) {
  for (const DialectNamed& d : kDialects) {
    if (d.dialect == dialect) return d.model;
  }
  return devices::GnssDialect::M8;
}

devices::SensorChip toDeviceChip(SensorChip chip) {
  return chip == SensorChip::Bmp280 ? devices::SensorChip::Bmp280 : devices::SensorChip::Bme280;
}

devices::SentenceDamage toSentenceDamage(Damage d) {
  switch (d) {
    case Damage::Drop: return devices::SentenceDamage::Drop;
    case Damage::Corrupt: return devices::SentenceDamage::Corrupt;
    case Damage::Trailing: return devices::SentenceDamage::Trailing;
    case Damage::Short: return devices::SentenceDamage::Short;
    case Damage::Letters: break;
  }
  return devices::SentenceDamage::Letters;
}

std::optional<NmeaLog> readNmeaLog(const std::string& path, std::string& error) {
  error = inputFileProblem(path, kAnySize);
  if (!error.empty()) return std::nullopt;
  try {
    return NmeaLog::read(path);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

void ClockBoard::setUpReceiver(const Faults& faults, bool pps, std::uint64_t seed, std::optional<NmeaLog> log) {
  pps_ = pps;
  if (!gnss_) return;
  faults_.ppsMissing = !pps;
  gnss_->setSeed(seed);
  setFaultRates(faults);
  if (log) gnss_->replay(std::move(*log));
}

bool ClockBoard::setUpSensor(const std::optional<std::array<std::uint8_t, 33>>& calibration,
                             const std::optional<std::array<std::uint32_t, 3>>& raw, std::string& error) {
  Bme280Model* bme280 = sensor();
  if (!bme280) return true;
  try {
    if (calibration) bme280->loadCalibration(*calibration);
    if (raw) {
      devices::Bme280Raw values;
      values.adcT = static_cast<std::int32_t>((*raw)[0]);
      values.adcP = static_cast<std::int32_t>((*raw)[1]);
      values.adcH = static_cast<std::int32_t>((*raw)[2]);
      bme280->setRaw(values);
    } else if (calibration) {
      bme280->setEnvironment(options_.sensor.celsius, options_.sensor.hPa, options_.sensor.percentRh);
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

void ClockBoard::setFaultRates(const Faults& faults) {
  faults_.corruptRate = faults.corruptRate;
  faults_.dropRate = faults.dropRate;
  faults_.checksumRate = faults.checksumRate;
  faults_.overlongRate = faults.overlongRate;
  if (gnss_) gnss_->setFaults(faults_);
}

void ClockBoard::scheduleFaults(const Faults& faults, std::uint64_t fromMs) {
  engine::Clock& clock = engine::boardClock();
  devices::GnssReceiver* gnss = gnss_.get();
  auto at = [&](std::uint64_t ms, std::function<void()> action) {
    clock.scheduleAt(engine::msToCycles(fromMs + ms), action);
  };
  auto applyFaults = [this, gnss] {
    if (gnss) gnss->setFaults(faults_);
  };
  for (const Span& s : faults.silence) {
    at(s.fromMs, [this, applyFaults] { faults_.silent = true; applyFaults(); });
    at(s.fromMs + s.lengthMs, [this, applyFaults] { faults_.silent = false; applyFaults(); });
  }
  for (const Span& s : faults.noPps) {
    at(s.fromMs, [this, applyFaults] { faults_.ppsMissing = true; applyFaults(); });
    at(s.fromMs + s.lengthMs, [this, applyFaults] { faults_.ppsMissing = !pps_; applyFaults(); });
  }
  for (std::uint64_t t : faults.burstAtMs) at(t, [gnss] { if (gnss) gnss->burstNextEpoch(); });
}

// What an event does to the board, whenever it is carried out.
std::function<void()> ClockBoard::actionFor(const ScenarioEvent& ev) {
  devices::GnssReceiver* gnss = gnss_.get();
  auto applyFaults = [this, gnss] {
    if (gnss) gnss->setFaults(faults_);
  };
  switch (ev.kind) {
    case ScenarioEvent::Kind::Fix:
      return [gnss, f = ev.fix] { if (gnss) gnss->setFix(toGnssFix(f)); };
    case ScenarioEvent::Kind::PpsOff:
    case ScenarioEvent::Kind::PpsOn:
      return [this, applyFaults, off = ev.kind == ScenarioEvent::Kind::PpsOff] {
        faults_.ppsMissing = off;
        applyFaults();
      };
    case ScenarioEvent::Kind::SilenceOn:
    case ScenarioEvent::Kind::SilenceOff:
      return [this, applyFaults, on = ev.kind == ScenarioEvent::Kind::SilenceOn] {
        faults_.silent = on;
        applyFaults();
      };
    case ScenarioEvent::Kind::Sensor:
      return [this, ev] {
        if (Bme280Model* bme280 = sensor()) bme280->setEnvironment(ev.t, ev.p, ev.h);
      };
    case ScenarioEvent::Kind::HardFault:
      return [this] { mcu_->raiseHardFault(); };
    case ScenarioEvent::Kind::SensorOff:
    case ScenarioEvent::Kind::SensorOn:
      return [this, on = ev.kind == ScenarioEvent::Kind::SensorOn] {
        if (Bme280Model* bme280 = sensor()) bme280->setPresent(on);
      };
    case ScenarioEvent::Kind::Damage:
      return [gnss, type = ev.gga ? "GGA" : "RMC", d = toSentenceDamage(ev.damage)] {
        if (gnss) gnss->damageNext(type, d);
      };
    case ScenarioEvent::Kind::PpsShift:
      return [gnss, cycles = ev.shiftMs * static_cast<std::int64_t>(engine::kCyclesPerMs)] {
        if (gnss) gnss->shiftNextPps(cycles);
      };
    case ScenarioEvent::Kind::Leap:
      // A day that ends no month was refused where the event was read; a
      // receiver would not insert one there either.
      return [gnss] { if (gnss) gnss->armLeapSecond(); };
    case ScenarioEvent::Kind::SensorChip:
      return [this, chip = toDeviceChip(ev.chip)] {
        if (Bme280Model* bme280 = sensor()) bme280->fitChip(chip);
      };
  }
  return [] {};
}

void ClockBoard::schedule(const Faults& faults, const std::vector<ScenarioEvent>& scenario) {
  scheduleFaults(faults, 0);
  // Crystals that never start: the clock set-up finds them never ready.
  mcu_->setOscillatorsDead(faults.hseDead, faults.lseDead);
  for (const ScenarioEvent& ev : scenario) engine::boardClock().scheduleAt(engine::msToCycles(ev.atMs), actionFor(ev));
}

void ClockBoard::applyNow(const ScenarioEvent& ev) { actionFor(ev)(); }

BoardSettings ClockBoard::settings() const {
  BoardSettings s;
  if (gnss_) {
    s.receiver = true;
    devices::GnssFix fix = gnss_->config().fix;
    s.fix = fix == devices::GnssFix::Fix ? FixState::Fix
            : fix == devices::GnssFix::TimeOnly ? FixState::TimeOnly
                                                : FixState::NoTime;
  }
  s.pps = !faults_.ppsMissing;
  s.silent = faults_.silent;
  if (const Bme280Model* sensor = this->sensor()) {
    s.sensor = true;
    s.sensorPresent = sensor->present();
    s.t = sensor->temperature();
    s.p = sensor->pressure();
    s.h = sensor->humidity();
  }
  return s;
}

void ClockBoard::connectSerial(SerialSource& source) {
  engine::Net& pps = pin(wiring::kPps);
  serialPpsDriver_ = pps.addDriver("serial PPS");
  source.connect([this](std::uint8_t b) { mcu_->usart2Receive(b); },
                 [&pps, this](bool level) { pps.drive(serialPpsDriver_, level ? engine::Drive::High : engine::Drive::Low); });
}

}  // namespace vboard
