#!/usr/bin/env python3
# Run in resources/icons: # Rasterises orvane.svg's three shapes with 4x4 supersampling into PNGs.
import zlib, struct, math, sys
poly=[(142,28),(82,140),(122,140),(106,228),(174,108),(134,108),(156,28)]
def inpoly(x,y):
    c=False; n=len(poly)
    for i in range(n):
        x1,y1=poly[i]; x2,y2=poly[(i+1)%n]
        if (y1>y)!=(y2>y) and x < (x2-x1)*(y-y1)/(y2-y1)+x1: c=not c
    return c
def color(x,y):
    d=math.hypot(x-128,y-128)
    if inpoly(x,y): return (255,200,61,255)
    if abs(d-80)<=9: return (159,211,255,255)
    if d<=112: return (31,78,121,255)
    return (0,0,0,0)
def png(size,path):
    ss=4; rows=[]
    for py in range(size):
        row=bytearray([0])
        for px in range(size):
            acc=[0,0,0,0]
            for sy in range(ss):
                for sx in range(ss):
                    x=(px+(sx+.5)/ss)*256/size; y=(py+(sy+.5)/ss)*256/size
                    c=color(x,y)
                    for k in range(3): acc[k]+=c[k]*c[3]
                    acc[3]+=c[3]
            a=acc[3]/(ss*ss)
            if acc[3]: row+=bytes([int(acc[0]/acc[3]),int(acc[1]/acc[3]),int(acc[2]/acc[3]),int(a)])
            else: row+=bytes([0,0,0,0])
        rows.append(bytes(row))
    raw=b''.join(rows)
    def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)
    data=b'\x89PNG\r\n\x1a\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',size,size,8,6,0,0,0))+chunk(b'IDAT',zlib.compress(raw,9))+chunk(b'IEND',b'')
    open(path,'wb').write(data)
for s in (16,22,24,32,48,64,128,256): png(s,'orvane-%d.png'%s)
