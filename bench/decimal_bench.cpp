// decimal_bench - cDecimal add, multiply, divide and Ln on operands of 20
// and 58 significant digits. Run by hand: build/default/bench/decimal_bench.
#include "foundation/decimal.h"

#include <benchmark/benchmark.h>

namespace {

// Two operands of the given digit count (both 20 or both 58).
struct Operands {
  cDecimal a, b;
  // Any digit count other than 20 selects the 58-digit pair.
  explicit Operands(int digits) {
    if (digits == 20) {
      // The exponents differ on purpose of scale: a is 1234567890123.4567890 with 7 decimals and b
      // is 98765432.109876543211 with 12, so Add has to line up the decimal points.
      a.FromText("12345678901234567890E-7", kDecTextPlain);
      b.FromText("98765432109876543211E-12", kDecTextPlain);
    } else {
      a.FromText("1234567890123456789012345678901234567890123456789012345678E-40", kDecTextPlain);
      b.FromText("9876543210987654321098765432109876543210987654321098765431E-52", kDecTextPlain);
    }
  }
};

void BM_Add(benchmark::State& state) {
  // The text is parsed before the loop, so the timing leaves out FromText.
  Operands o(int(state.range(0)));
  for (auto _ : state) {
    // Add leaves its result in r, so each pass starts from a fresh copy of a; the copy is part of
    // the measured time.
    cDecimal r(o.a);
    r.Add(o.b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_Mul(benchmark::State& state) {
  Operands o(int(state.range(0)));
  for (auto _ : state) {
    cDecimal r(o.a);
    r.Mul(o.b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_Div(benchmark::State& state) {
  Operands o(int(state.range(0)));
  for (auto _ : state) {
    cDecimal r(o.a);
    r.Div(o.b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_Ln(benchmark::State& state) {
  Operands o(int(state.range(0)));
  for (auto _ : state) {
    cDecimal r(o.a);
    r.Ln();
    benchmark::DoNotOptimize(r);
  }
}

// Arg supplies the digit count that the benchmark reads back as state.range(0).
BENCHMARK(BM_Add)->Arg(20)->Arg(58);
BENCHMARK(BM_Mul)->Arg(20)->Arg(58);
BENCHMARK(BM_Div)->Arg(20)->Arg(58);
BENCHMARK(BM_Ln)->Arg(20)->Arg(58);

}  // namespace
