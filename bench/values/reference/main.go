// Times the reference path library on the path benchmark matrix of bench_values, read as
// JSON lines {"name","path","json"} from standard input (`bench_values --path-cases`), so that
// both are measured on identical input on one machine.
// Build: see bench/values/compare.sh.
// Output: one line per case, "BM_Path/NAME median_ns" (with -stat=min, the fastest round's).
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"sort"
	"time"

	"github.com/tidwall/gjson"
)

type pathCase struct {
	Name string `json:"name"`
	Path string `json:"path"`
	JSON string `json:"json"`
}

var sink int

// The median (or with fastest, the least) over `rounds` rounds of at least 5 ms each, in
// nanoseconds per query.
func timed(doc, path string, rounds int, fastest bool) float64 {
	n := 1
	for {
		t0 := time.Now()
		for i := 0; i < n; i++ {
			sink += len(gjson.Get(doc, path).Raw)
		}
		if time.Since(t0) >= 5*time.Millisecond {
			break
		}
		n *= 2
	}
	var times []float64
	for r := 0; r < rounds; r++ {
		t0 := time.Now()
		for i := 0; i < n; i++ {
			sink += len(gjson.Get(doc, path).Raw)
		}
		times = append(times, float64(time.Since(t0).Nanoseconds())/float64(n))
	}
	sort.Float64s(times)
	if fastest {
		return times[0]
	}
	return times[len(times)/2]
}

func main() {
	stat := flag.String("stat", "median", "median or min over the rounds")
	flag.Parse()
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<26)
	var cases []pathCase
	for sc.Scan() {
		var c pathCase
		if err := json.Unmarshal(sc.Bytes(), &c); err != nil {
			fmt.Fprintln(os.Stderr, "bad case:", err)
			os.Exit(1)
		}
		cases = append(cases, c)
	}
	for _, c := range cases {
		fmt.Printf("BM_Path/%s %.1f\n", c.Name, timed(c.JSON, c.Path, 9, *stat == "min"))
	}
	if sink == -1 {
		os.Exit(1)
	}
}
