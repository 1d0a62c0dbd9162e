// Prints time.Unix(sec, nsec).String() for each line "sec nsec" of standard input, in the
// zone TZ names, as the flow viewer's time column is compared with it.
package main

import (
	"bufio"
	"fmt"
	"os"
	"time"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		var sec, nsec int64
		if _, err := fmt.Sscan(in.Text(), &sec, &nsec); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(time.Unix(sec, nsec).String())
	}
}
