// A test peer on Debian's smux, yamux and HTTP/2 libraries: "server" prints its port and echoes every stream of the
// one session it accepts, exiting when that session ends; "client" opens 50 streams on one session to the given address and checks each echo.
// h2mux streams are CONNECT requests for "localhost" over cleartext HTTP/2 with prior knowledge; "h2mux refuse"
// serves like "server" but answers every stream 403.
package main

import (
	"bytes"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"net/http"
	"net/url"
	"os"
	"sync"

	"golang.org/x/net/http2"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type session interface {
	Open() (net.Conn, error)
	Accept() (net.Conn, error)
}

type smuxSession struct{ *smux.Session }

func (s smuxSession) Open() (net.Conn, error)   { return s.OpenStream() }
func (s smuxSession) Accept() (net.Conn, error) { return s.AcceptStream() }

func newSession(proto string, c net.Conn, server bool) (session, error) {
	if proto == "smux" {
		cfg := smux.DefaultConfig()
		cfg.Version = 1
		cfg.KeepAliveDisabled = true
		cfg.MaxFrameSize = 32768
		cfg.MaxReceiveBuffer = 4194304
		cfg.MaxStreamBuffer = 65536
		if server {
			s, err := smux.Server(c, cfg)
			return smuxSession{s}, err
		}
		s, err := smux.Client(c, cfg)
		return smuxSession{s}, err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	if server {
		return yamux.Server(c, cfg)
	}
	return yamux.Client(c, cfg)
}

// One h2mux stream: the request body is what we send, the response body what we receive.
type h2Stream struct {
	io.Reader
	io.WriteCloser
}

func (s h2Stream) Close() error { return s.WriteCloser.Close() }

func h2Echo(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodConnect {
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	w.WriteHeader(http.StatusOK)
	f := w.(http.Flusher)
	f.Flush()
	b := make([]byte, 16384)
	for {
		n, err := r.Body.Read(b)
		if n > 0 {
			if _, werr := w.Write(b[:n]); werr != nil {
				return
			}
			f.Flush()
		}
		if err != nil {
			return
		}
	}
}

func h2Open(cc *http2.ClientConn) (io.ReadWriteCloser, error) {
	pr, pw := io.Pipe()
	req := &http.Request{Method: http.MethodConnect, URL: &url.URL{Scheme: "https", Host: "localhost"},
		Host: "localhost", Header: http.Header{}, Body: pr}
	resp, err := cc.RoundTrip(req)
	if err != nil {
		return nil, err
	}
	if resp.StatusCode != http.StatusOK {
		return nil, fmt.Errorf("unexpected status: %d", resp.StatusCode)
	}
	return h2Stream{resp.Body, pw}, nil
}

// Opens 50 streams at once, each sending its own message, and checks that every one comes back whole.
func echoClient(open func() (io.ReadWriteCloser, error)) {
	var wg sync.WaitGroup
	errs := make(chan error, 50)
	for i := 0; i < 50; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := open()
			if err != nil {
				errs <- err
				return
			}
			defer st.Close()
			msg := bytes.Repeat([]byte{byte('a' + i%26)}, 100000+i)
			go st.Write(msg)
			got := make([]byte, len(msg))
			if _, err := io.ReadFull(st, got); err != nil {
				errs <- err
				return
			}
			if !bytes.Equal(got, msg) {
				errs <- fmt.Errorf("stream %d: echo differs", i)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		log.Fatal(err)
	}
	fmt.Println("ok")
}

func main() {
	proto, mode := os.Args[1], os.Args[2]
	if proto == "h2mux" {
		h2main(mode)
		return
	}
	if mode == "server" {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			log.Fatal(err)
		}
		fmt.Println(l.Addr().(*net.TCPAddr).Port)
		// One session: the peer exits when it ends.
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		s, err := newSession(proto, c, true)
		if err != nil {
			log.Fatal(err)
		}
		for {
			st, err := s.Accept()
			if err != nil {
				return
			}
			go func() {
				io.Copy(st, st)
				st.Close()
			}()
		}
	}
	c, err := net.Dial("tcp", os.Args[3])
	if err != nil {
		log.Fatal(err)
	}
	s, err := newSession(proto, c, false)
	if err != nil {
		log.Fatal(err)
	}
	echoClient(func() (io.ReadWriteCloser, error) { return s.Open() })
}

func h2main(mode string) {
	if mode == "server" || mode == "refuse" {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			log.Fatal(err)
		}
		fmt.Println(l.Addr().(*net.TCPAddr).Port)
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		h := http.HandlerFunc(h2Echo)
		if mode == "refuse" {
			// Every stream answered 403.
			h = func(w http.ResponseWriter, r *http.Request) { w.WriteHeader(http.StatusForbidden) }
		}
		(&http2.Server{}).ServeConn(c, &http2.ServeConnOpts{Handler: h})
		return
	}
	c, err := net.Dial("tcp", os.Args[3])
	if err != nil {
		log.Fatal(err)
	}
	cc, err := (&http2.Transport{AllowHTTP: true}).NewClientConn(c)
	if err != nil {
		log.Fatal(err)
	}
	echoClient(func() (io.ReadWriteCloser, error) { return h2Open(cc) })
}
