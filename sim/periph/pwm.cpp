// The PWM unit, generator 1 (see pwm.h). Nothing ticks: a Run describes the
// counter from its last change on, and its signals are laid out as
// Waveforms (a transient up to the first zero, then a repeating pattern).
#include "sim/periph/pwm.h"

#include <algorithm>
#include <map>

namespace sim::periph {

namespace {

// Models a PWM generator without stepping it: the counter's position and both signals are computed
// in closed form from the last change. Writes to the generator's settings and changes of the PWM
// clock lead to restart(), which finds where the old Run stands and builds a new one from the
// registers. plan() then lists the steps at which actions fire, and signal_shape() turns that Plan
// into level edges for signals A and B and, through update_output(), for PWM2. count_after()
// answers counter queries from the same Run and Plan, so its arithmetic has to agree with plan().
constexpr std::uint32_t kGenValid = 0xFFF;
constexpr std::uint32_t kGenCtlValid = 0x3F;
constexpr std::uint32_t kAll = 0xFFFFFFFF;  // no reserved bits the model checks

// Extracts one two-bit action from a GENA/GENB value; the result has the numbering of Pwm::Action.
std::uint8_t field(std::uint32_t gen, unsigned shift) { return std::uint8_t((gen >> shift) & 3); }

bool apply(std::uint8_t act, bool level) {
    switch (act) {
    case Pwm::Invert: return !level;
    case Pwm::Low: return false;
    case Pwm::High: return true;
    default: return level;
    }
}

}  // namespace

// A row without .field has no storage behind it. Its read must end in row_to_read() through
// ReadsZero, or be answered in read32() before the final member access, as COUNT is.
const Pwm::Register Pwm::kRegisters[] = {
    {.offset = CTL, .name = "CTL", .field = &Pwm::ctl_, .writable = 0x7},  // GlobalSync bits: stored, logged
    {.offset = SYNC, .name = "SYNC", .writable = 0x7, .model = Model::ReadsZero},
    {.offset = ENABLE, .name = "ENABLE", .field = &Pwm::enable_, .writable = 0x3F},
    {.offset = INVERT, .name = "INVERT", .field = &Pwm::invert_, .writable = 0x3F},
    {.offset = FAULT, .name = "FAULT", .field = &Pwm::fault_, .writable = 0x3F},  // set: logged
    {.offset = INTEN, .name = "INTEN", .field = &Pwm::inten_, .writable = kAll},  // set: logged
    {.offset = RIS, .name = "RIS", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = ISC, .name = "ISC", .writable = kAll, .model = Model::ReadsZero},
    {.offset = STATUS, .name = "STATUS", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = GEN1 + G_CTL, .name = "PWM1CTL", .field = &Pwm::gctl_, .writable = kGenCtlValid},
    {.offset = GEN1 + G_INTEN, .name = "PWM1INTEN", .field = &Pwm::ginten_, .writable = kAll},  // set: logged
    {.offset = GEN1 + G_RIS, .name = "PWM1RIS", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = GEN1 + G_ISC, .name = "PWM1ISC", .writable = kAll, .model = Model::ReadsZero},
    {.offset = GEN1 + G_LOAD, .name = "PWM1LOAD", .field = &Pwm::load_, .writable = 0xFFFF},
    {.offset = GEN1 + G_COUNT, .name = "PWM1COUNT", .writable = 0, .access = Access::ReadOnly},
    {.offset = GEN1 + G_CMPA, .name = "PWM1CMPA", .field = &Pwm::cmpa_, .writable = 0xFFFF},
    {.offset = GEN1 + G_CMPB, .name = "PWM1CMPB", .field = &Pwm::cmpb_, .writable = 0xFFFF},
    {.offset = GEN1 + G_GENA, .name = "PWM1GENA", .field = &Pwm::gena_, .writable = kGenValid},
    {.offset = GEN1 + G_GENB, .name = "PWM1GENB", .field = &Pwm::genb_, .writable = kGenValid},
    {.offset = GEN1 + G_DBCTL, .name = "PWM1DBCTL", .field = &Pwm::dbctl_, .writable = 0x1},  // set: logged
    {.offset = GEN1 + G_DBRISE, .name = "PWM1DBRISE", .field = &Pwm::dbrise_, .writable = 0xFFF, .model = Model::Stored},
    {.offset = GEN1 + G_DBFALL, .name = "PWM1DBFALL", .field = &Pwm::dbfall_, .writable = 0xFFF, .model = Model::Stored},
};
// Has to follow kRegisters, whose number of rows is unknown until its initialiser has been seen.
const RegisterTable<Pwm::Register> Pwm::kTable{kRegisters};

Pwm::Pwm(Clock& clock, Reports& reports, Sysctl& sysctl) : RegisterDevice("PWM", clock, reports), sysctl_(sysctl) {
    // The listener captures this, so the Pwm must stay at the same address for as long as sysctl_
    // may call it.
    sysctl_.on_change([this](Ticks t) { update(t); });
    reset();
}

void Pwm::reset() {
    for (const Register& r : kRegisters)
        if (r.field) this->*r.field = 0;  // every register resets to 0
    for (auto& g : other_gen_)
        for (auto& r : g) r = 0;
    // A default Run has clock 0, so plan() returns an empty Plan and the generator counts as
    // stopped. last_clock_ = 0 below matches that state, and update() sees no change until the
    // generator really gets a clock.
    run_ = Run{};
    plan_ = plan(run_);
    run_version_ = 0;
    last_clock_ = 0;
    pwm2_ = signal::Waveform(false);
    pwm3_ = signal::Waveform(false);
    PWM2.reset();
    out_mode_ = OutputMode{};
    // Kind 0 is the disabled output. With the default of -1, the first update_output() after a
    // reset would see a difference even though the output is still disabled.
    out_mode_.kind = 0;
}

bool Pwm::running() const { return (gctl_ & CTL_ENABLE) && sysctl_.clocked(Sysctl::RCGC0, Sysctl::RCGC0_PWM); }

// The actions on signals A and B when the counter enters v (counting up if
// `up`): the first of zero, load, comparator A, comparator B that has one.
void Pwm::actions(const Params& p, std::uint32_t v, bool up, std::uint8_t& a, std::uint8_t& b) {
    // Chooses the action for one signal from its own GENA or GENB value; both signals share the
    // same counter value and direction.
    auto pick = [&](std::uint32_t gen) {
        // The order of the candidates is the priority. If v equals both LOAD and CMPA while
        // counting up, the load field (shift 2) wins when it is nonzero, otherwise the cmpA-up
        // field (shift 4) is used.
        std::uint8_t cand[4] = {
            v == 0 ? field(gen, 0) : std::uint8_t(0),
            v == p.load ? field(gen, 2) : std::uint8_t(0),
            v == p.cmpa ? field(gen, up ? 4 : 6) : std::uint8_t(0),
            v == p.cmpb ? field(gen, up ? 8 : 10) : std::uint8_t(0),
        };
        for (auto c : cand)
            if (c) return c;
        // The cast keeps this return type equal to that of c above; the lambda's deduced return
        // type needs both to match.
        return std::uint8_t(0);
    };
    a = pick(p.gena);
    b = pick(p.genb);
}

// Works out which steps carry actions, in two parts: the way to the first zero with r.now, then
// one full period with r.next. The first zero itself belongs to the second part, as offset 0. A
// stopped or stuck counter yields first_zero 0.
Pwm::Plan Pwm::plan(const Run& r) {
    Plan pl;
    if (r.clock == 0) return pl;
    const Params& o = r.now;
    // Special values entered during the transient: (step, value, up).
    std::map<std::uint64_t, std::pair<std::uint32_t, bool>> hits;
    // emplace() keeps one entry per step, so equal LOAD and comparator values do not fire twice;
    // actions() later checks the value against all of them. The map also puts the events in time
    // order.
    auto hit = [&](std::uint64_t step, std::uint32_t v, bool up) { hits.emplace(step, std::make_pair(v, up)); };
    const std::uint32_t specials[3] = {o.load, o.cmpa, o.cmpb};
    if (!o.updown) {
        if (r.count > 0) {
            pl.first_zero = r.count;  // c-1, ..., 1 at steps 1 .. c-1
            for (auto v : specials)
                if (v >= 1 && v < r.count) hit(r.count - v, v, false);
        } else {
            // From 0 the first step reloads LOAD. With LOAD 9 and CMPA 3, the first zero is at
            // step 10 and the comparator matches at step 9 + 1 - 3 = 7.
            pl.first_zero = std::uint64_t(o.load) + 1;  // LOAD, ..., 1 at steps 1 .. LOAD
            for (auto v : specials)
                if (v >= 1 && v <= o.load) hit(std::uint64_t(o.load) + 1 - v, v, false);
        }
    } else {
        if (o.load == 0) return pl;  // the counter cannot move
        // The stored direction is overridden at the ends: a counter at 0 can only rise, and one at
        // or above LOAD, for instance after a mode change, has to fall. count_after() applies the
        // same two rules and must be kept in step.
        bool up = r.up;
        if (r.count == 0) up = true;
        if (r.count >= o.load) up = false;
        if (up) {
            // With LOAD 5, count 2 and CMPA 4, rise is 3 and the first zero is at step 8. The
            // comparator matches at step 2 going up and at step 3 + (5 - 4) = 4 going down.
            const std::uint64_t rise = o.load - r.count;  // c+1 .. LOAD at steps 1 .. rise
            pl.first_zero = rise + o.load;
            for (auto v : specials) {
                if (v > r.count && v <= o.load) hit(v - r.count, v, true);
                // v < o.load leaves out the top, which is entered once per period and counts as an
                // upward match.
                if (v >= 1 && v < o.load) hit(rise + (o.load - v), v, false);
            }
        } else {
            pl.first_zero = r.count;
            for (auto v : specials)
                if (v >= 1 && v < r.count) hit(r.count - v, v, false);
        }
    }
    for (auto& [step, vu] : hits) {
        Event e{step, 0, 0};
        actions(o, vu.first, vu.second, e.act_a, e.act_b);
        // Steps at which neither signal has an action are dropped, so the Plan holds only what can
        // alter a level.
        if (e.act_a || e.act_b) pl.transient.push_back(e);
    }
    // The repeating part, from the first zero, with the pending values.
    const Params& n = r.next;
    std::map<std::uint64_t, std::pair<std::uint32_t, bool>> cyc;
    const std::uint32_t next_specials[4] = {0, n.load, n.cmpa, n.cmpb};
    if (!n.updown) {
        pl.period = std::uint64_t(n.load) + 1;
        // Comparators above LOAD never match and are skipped. Offset 0 is the zero and offset 1 is
        // LOAD, so with LOAD 9 the value 3 sits at offset 7.
        for (auto v : next_specials)
            if (v <= n.load) cyc.emplace(v == 0 ? 0 : std::uint64_t(n.load) + 1 - v, std::make_pair(v, false));
    } else {
        if (n.load == 0) {
            pl.period = 0;  // stops at the zero
        } else {
            pl.period = 2 * std::uint64_t(n.load);
            for (auto v : next_specials) {
                // Zero is entered counting down, so a comparator set to 0 uses its down action
                // here if the zero field has none.
                if (v == 0) cyc.emplace(0, std::make_pair(0u, false));
                else if (v <= n.load) {
                    cyc.emplace(v, std::make_pair(v, true));
                    // The falling half mirrors the rising one: with LOAD 5, the value 3 is entered
                    // at offset 3 and again at offset 7. LOAD itself has a single offset.
                    if (v < n.load) cyc.emplace(2 * std::uint64_t(n.load) - v, std::make_pair(v, false));
                }
            }
        }
    }
    for (auto& [off, vu] : cyc) {
        Event e{off, 0, 0};
        actions(n, vu.first, vu.second, e.act_a, e.act_b);
        if (e.act_a || e.act_b) pl.cycle.push_back(e);
    }
    return pl;
}

// Computes the counter directly from k, using r.now before the first zero and r.next from it on.
// On return, up tells the direction of the next step, not of the one just made.
void Pwm::count_after(const Run& r, const Plan& pl, std::uint64_t k, std::uint32_t& value, bool& up) {
    value = r.count;
    up = r.up;
    if (r.clock == 0 || k == 0) return;
    const Params& o = r.now;
    if (pl.first_zero == 0) return;  // stuck
    if (k < pl.first_zero) {
        if (!o.updown) {
            // From a count of 0, step 1 gives LOAD and step LOAD gives 1; the zero that follows is
            // handled by the periodic part below.
            value = r.count > 0 ? std::uint32_t(r.count - k) : std::uint32_t(o.load + 1 - k);
            return;
        }
        bool u = r.up;
        if (r.count == 0) u = true;
        if (r.count >= o.load) u = false;
        if (u) {
            const std::uint64_t rise = o.load - r.count;
            if (k <= rise) {
                value = std::uint32_t(r.count + k);
                // At the top the next step goes down, so up is already false when value equals
                // LOAD.
                up = value != o.load;
            } else {
                value = std::uint32_t(o.load - (k - rise));
                up = false;
            }
        } else {
            value = std::uint32_t(r.count - k);
            up = false;
        }
        return;
    }
    const Params& n = r.next;
    if (pl.period == 0) {  // up/down with LOAD 0: parked at 0
        value = 0;
        up = true;
        return;
    }
    // With LOAD 9 in down mode and a first zero at step 10, k = 27 gives offset 7 and the value 9
    // + 1 - 7 = 3.
    const std::uint64_t off = (k - pl.first_zero) % pl.period;
    if (!n.updown) {
        value = off == 0 ? 0 : std::uint32_t(n.load + 1 - off);
        up = false;
    } else if (off == 0) {
        value = 0;
        up = true;
    } else if (off <= n.load) {
        value = std::uint32_t(off);
        up = off != n.load;
    } else {
        value = std::uint32_t(2 * std::uint64_t(n.load) - off);
        up = false;
    }
}

// Replays the Plan's actions on one signal, starting from its level at run_.origin, and converts
// steps into ticks. The result is a prefix of edges at absolute times plus a pattern with times
// relative to periodic_start, cut so that it begins at `from`.
signal::Shape Pwm::signal_shape(bool signal_a, Ticks from) const {
    const Run& r = run_;
    bool level = signal_a ? r.a : r.b;
    signal::Shape sh = signal::Shape::constant(level);
    if (r.clock == 0 || plan_.first_zero == 0) return sh;
    const Ticks T = r.clock;
    auto act = [&](const Event& e) { return signal_a ? e.act_a : e.act_b; };
    std::vector<signal::Edge> prefix;
    for (const Event& e : plan_.transient) {
        const bool nl = apply(act(e), level);
        // An action that leaves the level as it is, such as High on a high signal, makes no edge.
        if (nl != level) prefix.push_back({r.origin + e.step * T, nl});
        level = nl;
    }
    Ticks pstart = r.origin + plan_.first_zero * T;
    const bool entering = level;
    // Runs one period's actions from level lv, appends the edges shifted by `shift`, and returns
    // the level at the end. That final level decides whether the period can repeat as it stands.
    auto one_period = [&](bool lv, Ticks shift, std::vector<signal::Edge>& out) {
        for (const Event& e : plan_.cycle) {
            const bool nl = apply(act(e), lv);
            if (nl != lv) out.push_back({shift + e.step * T, nl});
            lv = nl;
        }
        return lv;
    };
    std::vector<signal::Edge> pattern;
    Ticks period = plan_.period * T;
    if (plan_.period > 0) {
        // A pattern may repeat only if it ends at the level it began with. One period either keeps
        // the level, inverts it, or forces a fixed one, and the three cases are told apart by
        // trying a second period.
        const bool l1 = one_period(entering, 0, pattern);
        if (l1 != entering) {
            std::vector<signal::Edge> second;
            const bool l2 = one_period(l1, period, second);
            if (l2 == entering) {
                pattern.insert(pattern.end(), second.begin(), second.end());
                // The period inverts the level, so two of them make one repeat. With LOAD 9 in
                // down mode, a clock of 4 ticks and Invert on zero alone, the pattern has edges at
                // 0 and 40 and repeats after 80 ticks.
                period *= 2;
            } else {
                // The period's actions end at a fixed level: the first
                // period is a transient of its own.
                for (const signal::Edge& e : pattern) prefix.push_back({pstart + e.time, e.level});
                pattern.clear();
                // From l1 on, each period starts and ends at the same level. With High on load and
                // Low on cmpA and a signal entering high, the first period has only the falling
                // edge, while later ones have both.
                one_period(l1, 0, pattern);
                pstart += plan_.period * T;
            }
        }
    } else {
        // Up/down with LOAD 0 after the zero: the zero's own actions, then still.
        std::vector<signal::Edge> tmp;
        for (const Event& e : plan_.cycle) {
            const bool nl = apply(act(e), level);
            if (nl != level) prefix.push_back({pstart, nl});
            level = nl;
        }
        pattern.clear();
    }
    // level has moved on through the transient by now, so the starting level is taken from the Run
    // again.
    sh.level = signal_a ? r.a : r.b;
    sh.prefix = std::move(prefix);
    // The pattern can be empty although the counter runs, for example when High on zero is the
    // only action. The signal then stays at its last level and the periodic fields are left at
    // their defaults.
    if (!pattern.empty()) {
        sh.periodic_start = pstart;
        sh.period = period;
        sh.pattern = std::move(pattern);
    }
    // Seen from `from` on (from >= origin).
    if (from > r.origin) {
        signal::Shape out;
        // The level at `from`.
        bool lv = sh.level;
        if (sh.periodic_start != kNever && from >= sh.periodic_start) {
            const Ticks off = (from - sh.periodic_start) % sh.period;
            // Before the pattern's first edge, the level is the one left by the last edge of the
            // previous repeat.
            lv = sh.pattern.back().level;
            for (const signal::Edge& e : sh.pattern)
                if (e.time <= off) lv = e.level;
        } else {
            for (const signal::Edge& e : sh.prefix)
                if (e.time <= from) lv = e.level;
        }
        out.level = lv;
        if (sh.periodic_start == kNever || from < sh.periodic_start)
            for (const signal::Edge& e : sh.prefix)
                if (e.time > from) out.prefix.push_back(e);
        // The start stays where it was even if it lies before `from`, so the pattern keeps its
        // phase.
        out.periodic_start = sh.periodic_start;
        out.period = sh.period;
        out.pattern = std::move(sh.pattern);
        return out;
    }
    return sh;
}

// Registers have already been stored when this runs. The old position can still be computed
// because run_ holds its own copies of the settings, so a change here must not read load_ or the
// comparators before count_after() is done.
void Pwm::restart(Ticks t) {
    // Where the old run stands at t.
    Run nr = run_;
    bool applied = false;
    if (run_.clock > 0) {
        const std::uint64_t k = (t - run_.origin) / run_.clock;
        count_after(run_, plan_, k, nr.count, nr.up);
        applied = plan_.first_zero != 0 && k >= plan_.first_zero;
        // The origin moves to the last clock edge at or before t, not to t. With origin 0, a clock
        // of 4 ticks and t = 10, k is 2, the new origin is 8 and the next step stays at 12.
        nr.origin = run_.origin + k * run_.clock;
    } else {
        nr.origin = t;
    }
    // The levels have to be read before set_from() below replaces the waveforms from t on.
    nr.a = pwm2_.level_at(t);
    nr.b = pwm3_.level_at(t);
    // Once the old run has passed its first zero, the pending values are the ones in effect.
    // Without this, the new run would count with an outdated LOAD until the next zero.
    if (applied) nr.now = run_.next;
    // The registers as written now.
    Params w;
    w.load = load_;
    w.cmpa = cmpa_;
    w.cmpb = cmpb_;
    w.gena = gena_;
    w.genb = genb_;
    w.updown = (gctl_ & CTL_MODE) != 0;
    const Ticks clk = running() ? sysctl_.pwm_ticks_per_clock() : 0;
    if (clk == 0) {
        // The count and levels taken over above are kept, so a later enable resumes from them.
        nr.now = w;  // stopped: writes take effect at once
        nr.next = w;
        nr.clock = 0;
        nr.origin = t;
    } else {
        // Action registers and the mode apply at once; LOAD and the
        // comparators from the next zero.
        nr.now.gena = w.gena;
        nr.now.genb = w.genb;
        nr.now.updown = w.updown;
        if (run_.clock == 0) {
            nr.now = w;  // starting: no counter is running to sync to
        }
        nr.next = w;
        if (clk != run_.clock || run_.clock == 0) nr.origin = t;  // the clock's phase restarts
        nr.clock = clk;
    }
    run_ = nr;
    plan_ = plan(run_);
    // Makes the OutputMode of an enabled PWM2 differ from the recorded one, so that
    // update_output() lays the output out again although its kind is the same.
    ++run_version_;
    last_clock_ = clk;
    pwm2_.set_from(t, signal_shape(true, t));
    pwm3_.set_from(t, signal_shape(false, t));
    update_output(t);
}

// Compares only the clock, so system-control changes that leave the PWM clock alone do not disturb
// the run. A write to LOAD, a comparator, an action register or the mode has to call restart()
// instead.
void Pwm::update(Ticks t) {
    const Ticks clk = running() ? sysctl_.pwm_ticks_per_clock() : 0;
    if (clk != last_clock_) {
        restart(t);
        return;
    }
    update_output(t);
}

// PWM2 follows signal A while its output is enabled (inverted with its
// PWMINVERT bit), and is low while it is disabled.
void Pwm::update_output(Ticks t) {
    OutputMode m;
    if (enable_ & ENABLE_PWM2) {
        m.kind = (invert_ & ENABLE_PWM2) ? 2 : 1;
        m.version = run_version_;
    } else {
        m.kind = 0;
        m.level = false;
    }
    // With neither the kind nor the run changed, the waveform already set for PWM2 still holds.
    if (m == out_mode_) return;
    out_mode_ = m;
    if (m.kind == 0) {
        PWM2.set_from(t, signal::Shape::constant(m.level));
        return;
    }
    signal::Shape sh = signal_shape(true, t);
    if (m.kind == 2) {
        // Inversion has to cover the starting level, the prefix and the pattern alike, or the
        // output would change polarity partway through.
        sh.level = !sh.level;
        for (auto& e : sh.prefix) e.level = !e.level;
        for (auto& e : sh.pattern) e.level = !e.level;
    }
    PWM2.set_from(t, std::move(sh));
}

// Uses only the current run, so t must not lie before run_.origin.
std::uint32_t Pwm::count_at(Ticks t) const {
    if (run_.clock == 0) return run_.count;
    std::uint32_t v;
    bool up;
    count_after(run_, plan_, (t - run_.origin) / run_.clock, v, up);
    return v;
}

bool Pwm::signal_a_at(Ticks t) const { return pwm2_.level_at(t); }
bool Pwm::signal_b_at(Ticks t) const { return pwm3_.level_at(t); }

Ticks Pwm::next_change(std::uint32_t offset) {
    if (offset == GEN1 + G_COUNT) {
        if (run_.clock == 0 || plan_.first_zero == 0) return kNever;
        const Ticks t = now();
        // The first clock edge strictly after now: with origin 100, a clock of 4 ticks and t =
        // 109, the result is 112. A t exactly on an edge gives the following one.
        return run_.origin + ((t - run_.origin) / run_.clock + 1) * run_.clock;
    }
    return kNever;
}

std::uint32_t Pwm::read32(std::uint32_t offset, Ticks t) {
    if (other_generator(offset)) {
        log(t, Issue::Unmodelled, offset < 0x080 ? "generator 0" : "generator 2");
        return other_gen(offset);
    }
    const Register* r = row_to_read(kTable.find(offset), offset, t);
    if (!r) return 0;
    if (r->model == Model::Stored) log(t, Issue::Unmodelled, r->name);
    // COUNT has no field and is computed for the access time; falling through to the line below
    // would dereference a null member pointer.
    if (offset == GEN1 + G_COUNT) return count_at(t);
    return this->*r->field;
}

void Pwm::write32(std::uint32_t offset, std::uint32_t value, std::uint32_t, Ticks t) {
    if (other_generator(offset)) {
        log(t, Issue::Unmodelled, offset < 0x080 ? "generator 0" : "generator 2");
        other_gen(offset) = value;
        return;
    }
    const Register* r = row_to_write(kTable.find(offset), offset, value, t);
    if (!r) return;
    if (r->model != Model::Modelled) log(t, Issue::Unmodelled, r->name);
    // SYNC and the ISC registers end here: the write is logged and nothing is kept.
    if (!r->field) return;
    const std::uint32_t v = value & r->writable;
    // Must come before the switch, because restart() and update_output() read the stored fields
    // rather than v.
    this->*r->field = v;
    // What a write does beyond being kept.
    switch (offset) {
    case CTL:
        if (v) log(t, Issue::Unmodelled, "CTL GlobalSync");
        return;
    case ENABLE:
        if (v & ~ENABLE_PWM2) log(t, Issue::Unmodelled, "outputs other than PWM2 (no pad wired)");
        update_output(t);
        return;
    case INVERT: update_output(t); return;
    case FAULT:
        if (v) log(t, Issue::Unmodelled, "FAULT");
        return;
    case INTEN:
        if (v) log(t, Issue::Unmodelled, "PWM interrupts");
        return;
    case GEN1 + G_CTL:
        if (v & (CTL_LOADUPD | CTL_CMPAUPD | CTL_CMPBUPD))
            log(t, Issue::Unmodelled, "PWM1CTL update-mode bits (synchronous updates); treated as local");
        if (v & CTL_DEBUG) log(t, Issue::Unmodelled, "PWM1CTL DEBUG");
        // Runs for each write to this register, since both ENABLE and MODE may have changed; a
        // stop freezes the count and a start resumes it.
        restart(t);
        return;
    case GEN1 + G_INTEN:
        if (v) log(t, Issue::Unmodelled, "generator 1 interrupts");
        return;
    case GEN1 + G_LOAD:
        if (v == 0) log(t, Issue::Config, "PWM1LOAD 0");
        restart(t);
        return;
    case GEN1 + G_CMPA:
    case GEN1 + G_CMPB:
    case GEN1 + G_GENA:
    case GEN1 + G_GENB: restart(t); return;
    case GEN1 + G_DBCTL:
        if (v) log(t, Issue::Unmodelled, "dead-band generator");
        return;
    default: return;
    }
}

}  // namespace sim::periph
