// Reference results for golden.jsonl: reads {"json","path"} lines, writes the reference
// library's answers. Only needed to regenerate the golden file (see gen_golden.py).
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strconv"

	"github.com/tidwall/gjson"
)

type in struct {
	JSON string `json:"json"`
	Path string `json:"path"`
}

func dbl(d float64) interface{} {
	if math.IsInf(d, 1) {
		return "+Inf"
	}
	if math.IsInf(d, -1) {
		return "-Inf"
	}
	if math.IsNaN(d) {
		return "NaN"
	}
	return d
}

func main() {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<26)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for sc.Scan() {
		var q in
		if err := json.Unmarshal(sc.Bytes(), &q); err != nil {
			fmt.Fprintln(os.Stderr, "bad input:", err)
			os.Exit(1)
		}
		r := gjson.Get(q.JSON, q.Path)
		var value string
		if r.Exists() {
			b, err := json.Marshal(r.Value())
			if err != nil {
				value = "error: " + err.Error()
			} else {
				value = string(b)
			}
		} else {
			value = "null"
		}
		out := map[string]interface{}{
			"json":   q.JSON,
			"path":   q.Path,
			"exists": r.Exists(),
			"raw":    r.Raw,
			"text":   r.String(),
			"int":    strconv.FormatInt(r.Int(), 10),
			"double": dbl(r.Float()),
			"value":  value,
		}
		b, _ := json.Marshal(out)
		w.Write(b)
		w.WriteByte('\n')
	}
}
