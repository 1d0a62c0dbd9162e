// Reads object metadata as the stored form of custom resources carries it in its metadata
// annotation: one JSON object a line, each written back, or timed under "#decode-bench <rounds>"
// (see reencodeLines in platform/k8s/meta/testdata/meta_types.go, compiled with this file).
package main

func main() {
	reencodeLines(func(typ string) interface{} {
		if typ == "ObjectMeta" {
			return &ObjectMeta{}
		}
		return nil
	})
}
