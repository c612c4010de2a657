// Times the reference path library on the documents and paths of bench_values (built the
// same way as bench/values/path_docs.h), so that both can be compared on one machine.
// Build: GOPATH=/usr/share/gocode GO111MODULE=off go build -o bench_values_reference .
// Output: one line per case, "NAME median_ns", with the names bench_values uses.
package main

import (
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"

	"github.com/tidwall/gjson"
)

func memberDoc() string {
	d := `{"code":0,"message":"ok","traceId":"7f3e2a1b9c8d4e5f","page":{"index":1,` +
		`"size":50,"total":1234},"response":{"server":"edge-03","region":"eu-west",` +
		`"tags":["alpha","beta","gamma","delta"],"meta":{"a":1,"b":2,"c":[1,2,3]},` +
		`"device":{"id":"dev-000123","name":"boiler \"north\"","model":"BX-900",` +
		`"firmware":"4.2.1","location":{"site":"plant-7","floor":3,"room":"B12"},` +
		`"limits":{"min":-20.5,"max":120.25,"unit":"C"},"history":[18.5,19.0,19.5,` +
		`20.0,20.5,21.0],"status":{"online":true,"since":1700000000000,"errors":[],` +
		`"temperature":21.75,"pressure":1.013,"humidity":45}}},"extra":{`
	for k := 0; len(d) < 1000; k++ {
		d += `"pad` + strconv.Itoa(k) + `":"xxxxxxxxxxxxxxxx",`
	}
	return d + `"end":true}}`
}

func listDoc() string {
	var b strings.Builder
	b.WriteString(`{"list":[`)
	for i := 0; i < 1000; i++ {
		if i > 0 {
			b.WriteByte(',')
		}
		on := "false"
		if i%2 == 1 {
			on = "true"
		}
		fmt.Fprintf(&b, `{"id":"d%d","v":%d,"name":"device %d","on":%s}`, i, i, i, on)
	}
	b.WriteString(`]}`)
	return b.String()
}

// The median of 30 rounds of n queries, in nanoseconds per query.
func median(doc, path string, n int) float64 {
	var rounds []float64
	var sink float64
	for r := 0; r < 30; r++ {
		t0 := time.Now()
		for i := 0; i < n; i++ {
			sink += gjson.Get(doc, path).Float()
		}
		rounds = append(rounds, float64(time.Since(t0).Nanoseconds())/float64(n))
	}
	if sink == 12345 {
		os.Exit(1)
	}
	sort.Float64s(rounds)
	return rounds[len(rounds)/2]
}

func main() {
	m, l := memberDoc(), listDoc()
	fmt.Printf("BM_PathMember %.0f\n", median(m, "response.device.status.temperature", 100000))
	fmt.Printf("BM_PathHashMap %.0f\n", median(l, "list.#.v", 200))
	fmt.Printf("BM_PathQuery %.0f\n", median(l, `list.#(id=="d900").v`, 200))
	fmt.Printf("BM_PathModifiers %.0f\n", median(l, "list.#.v|@reverse|0", 200))
}
